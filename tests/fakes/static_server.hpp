// A loopback HTTP server for static files (the program's own read-only file server, with folder
// indexes and a request count): serves the reference front-end to the program in the
// development stack and in GUI tests.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace tarnwick::fakes {

class StaticServer {
 public:
  // Serves `root` read-only on 127.0.0.1:`port` (0: the OS picks). Throws when it cannot bind.
  StaticServer(std::filesystem::path root, int port, std::string host = "127.0.0.1");
  ~StaticServer();
  StaticServer(const StaticServer&) = delete;
  StaticServer& operator=(const StaticServer&) = delete;

  int port() const;
  // "http://127.0.0.1:PORT"
  std::string base_url() const;
  // Requests served so far (method and target), for tests.
  std::size_t request_count() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tarnwick::fakes
