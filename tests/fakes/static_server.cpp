#include "fakes/static_server.hpp"

#include <atomic>

#include "app/local_file_server.hpp"

namespace tarnwick::fakes {

struct StaticServer::Impl {
  std::atomic<std::size_t> count{0};
  std::unique_ptr<app::LocalFileServer> server;
};

StaticServer::StaticServer(std::filesystem::path root, int port, std::string host)
    : impl_(std::make_shared<Impl>()) {
  app::LocalFileServerOptions options;
  options.root = std::move(root);
  options.host = std::move(host);
  options.port = port;
  options.directory_index = true;
  options.headers = {{"Server", "tarnwick-devstack"}, {"Cache-Control", "no-store"}};
  options.on_request = [impl = impl_.get()](std::string_view, std::string_view, int) {
    ++impl->count;
  };
  impl_->server = std::make_unique<app::LocalFileServer>(std::move(options));
}

StaticServer::~StaticServer() = default;

int StaticServer::port() const { return impl_->server->port(); }

std::string StaticServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port()); }

std::size_t StaticServer::request_count() const { return impl_->count.load(); }

}  // namespace tarnwick::fakes
