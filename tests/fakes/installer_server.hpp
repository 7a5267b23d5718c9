// A loopback https server for release downloads: installers of any size, with or without a
// Content-Length, with a Content-Disposition or none, sent in pieces with a pause between them
// (a slow download a page can watch and cancel). Its certificate comes from a throw-away root.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace tarnwick::fakes {

struct InstallerFile {
  std::int64_t size = 0;
  bool send_length = true;
  std::string content_disposition;  // empty: no header
  int status = 200;
  // Written in pieces of this many bytes, with this pause before each piece after the first.
  std::int64_t piece_bytes = 256 * 1024;
  std::chrono::milliseconds pause{0};
};

class InstallerServer {
 public:
  // Serves https on 127.0.0.1 (port 0: the OS picks). Throws when it cannot bind.
  explicit InstallerServer(int port = 0);
  ~InstallerServer();
  InstallerServer(const InstallerServer&) = delete;
  InstallerServer& operator=(const InstallerServer&) = delete;

  // Serves `file` at `path` ("/files/a.exe"); the bytes are a fixed pattern of the given size.
  void serve(const std::string& path, InstallerFile file);

  int port() const;
  // "https://127.0.0.1:PORT"
  std::string base_url() const;
  // A PEM file of the root that signed the server's certificate, for the client to trust.
  std::filesystem::path ca_file() const;
  std::size_t request_count() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The byte at `offset` of every served body.
inline char installer_byte(std::int64_t offset) { return static_cast<char>('A' + offset % 26); }

}  // namespace tarnwick::fakes
