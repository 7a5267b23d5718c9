// A read-only HTTP server for the files below one folder, on loopback: GET and HEAD only,
// content types from extensions, no listings, nothing outside the folder (also not through
// percent-encoded separators or symbolic links). Serves the local front-end cache, and the
// reference front-end in the development stack.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::app {

struct LocalFileServerOptions {
  std::filesystem::path root;
  std::string host = "127.0.0.1";
  int port = 0;  // 0: the OS picks
  // A folder's index.html answers for the folder; otherwise folders are not found.
  bool directory_index = false;
  // Headers added to every answer.
  std::vector<std::pair<std::string, std::string>> headers;
  // Called after each answer (method, target, status), on the server's thread.
  std::function<void(std::string_view method, std::string_view target, int status)> on_request;
};

class LocalFileServer {
 public:
  // Binds and starts serving on a thread of its own. Throws when it cannot bind.
  explicit LocalFileServer(LocalFileServerOptions options);
  ~LocalFileServer();
  LocalFileServer(const LocalFileServer&) = delete;
  LocalFileServer& operator=(const LocalFileServer&) = delete;

  int port() const;
  const std::filesystem::path& root() const;
  bool running() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Content type chosen from a file's extension.
std::string content_type_for(const std::filesystem::path& path);

// The file below `root` that a request target names, or empty when it names none that may be
// served (outside the folder, a folder without index, a malformed escape, a NUL byte).
std::filesystem::path resolve_request_path(const std::filesystem::path& root,
                                           std::string_view target, bool directory_index);

}  // namespace tarnwick::app
