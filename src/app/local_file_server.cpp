#include "app/local_file_server.hpp"

#include <atomic>
#include <optional>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "common/text.hpp"
#include "platform/handles.hpp"

namespace tarnwick::app {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

std::string content_type_for(const fs::path& path) {
  const std::string ext = common::ascii_lower(path.extension().string());
  if (ext == ".html" || ext == ".htm") return "text/html; charset=utf-8";
  if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".json" || ext == ".map") return "application/json";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".gif") return "image/gif";
  if (ext == ".webp") return "image/webp";
  if (ext == ".ico") return "image/x-icon";
  if (ext == ".woff") return "font/woff";
  if (ext == ".woff2") return "font/woff2";
  if (ext == ".ttf") return "font/ttf";
  if (ext == ".wasm") return "application/wasm";
  if (ext == ".txt") return "text/plain; charset=utf-8";
  if (ext == ".mp3") return "audio/mpeg";
  if (ext == ".wav") return "audio/wav";
  if (ext == ".mp4") return "video/mp4";
  return "application/octet-stream";
}

namespace {

bool inside(const fs::path& folder, const fs::path& path) {
  auto f = folder.begin();
  auto p = path.begin();
  for (; f != folder.end(); ++f, ++p) {
    if (p == path.end() || *f != *p) return false;
  }
  return true;
}

}  // namespace

fs::path resolve_request_path(const fs::path& root, std::string_view target, bool directory_index) {
  target = target.substr(0, target.find_first_of("?#"));
  if (target.empty() || target.front() != '/') return {};
  const auto decoded = common::percent_decode_strict(target);
  if (!decoded) return {};
  fs::path relative;
  std::size_t start = 1;
  while (start <= decoded->size()) {
    std::size_t end = decoded->find('/', start);
    if (end == std::string::npos) end = decoded->size();
    const std::string segment = decoded->substr(start, end - start);
    // Separators and drive or stream marks of any system never pass in a name.
    if (segment == ".." ||
        segment.find_first_of(std::string_view("\\:\0", 3)) != std::string::npos) {
      return {};
    }
    if (!segment.empty() && segment != ".") relative /= segment;
    start = end + 1;
  }
  std::error_code ec;
  const fs::path base = fs::canonical(root, ec);
  if (ec) return {};
  fs::path path = base / relative;
  if (fs::is_directory(path, ec)) {
    if (!directory_index) return {};
    path /= "index.html";
  }
  // Symbolic links are followed only while they stay inside the folder.
  const fs::path real = fs::canonical(path, ec);
  if (ec || !inside(base, real) || !fs::is_regular_file(real, ec)) return {};
  return real;
}

namespace {

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, const LocalFileServerOptions& options)
      : stream_(std::move(socket)), options_(options) {}

  void start() { read(); }

 private:
  void read() {
    request_ = {};
    stream_.expires_after(std::chrono::seconds(30));
    http::async_read(stream_, buffer_, request_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       if (ec) return self->close();
                       self->respond();
                     });
  }

  void respond() {
    auto response = std::make_shared<http::response<http::string_body>>();
    response->version(request_.version());
    response->keep_alive(request_.keep_alive());
    for (const auto& [name, value] : options_.headers) response->set(name, value);
    const bool head = request_.method() == http::verb::head;
    std::string body;
    if (request_.method() != http::verb::get && !head) {
      response->result(http::status::method_not_allowed);
      response->set(http::field::allow, "GET, HEAD");
    } else {
      const fs::path path =
          resolve_request_path(options_.root, request_.target(), options_.directory_index);
      if (path.empty() || !read_file(path, body)) {
        body = "not found";
        response->result(http::status::not_found);
        response->set(http::field::content_type, "text/plain; charset=utf-8");
      } else {
        response->result(http::status::ok);
        response->set(http::field::content_type, content_type_for(path));
      }
    }
    response->body() = std::move(body);
    response->prepare_payload();
    if (head) {
      // The length of what a GET would carry, without the body.
      const auto length = response->body().size();
      response->body().clear();
      response->content_length(length);
    }
    if (options_.on_request) {
      options_.on_request(std::string_view(request_.method_string()),
                          std::string_view(request_.target()), response->result_int());
    }
    http::async_write(stream_, *response,
                      [self = shared_from_this(), response](beast::error_code ec, std::size_t) {
                        if (ec || !response->keep_alive()) return self->close();
                        self->read();
                      });
  }

  static bool read_file(const fs::path& path, std::string& out) {
    beast::error_code ec;
    beast::file file;
    file.open(path.string().c_str(), beast::file_mode::scan, ec);
    if (ec) return false;
    const auto size = file.size(ec);
    if (ec) return false;
    out.resize(static_cast<std::size_t>(size));
    file.read(out.data(), out.size(), ec);
    return !ec;
  }

  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;  // a body is read (bounded) only to refuse it
  const LocalFileServerOptions& options_;
};

}  // namespace

struct LocalFileServer::Impl {
  LocalFileServerOptions options;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  int port = 0;
  std::thread thread;
  std::atomic<bool> running{false};

  void accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec) return;
      platform::keep_from_children(static_cast<std::intptr_t>(socket.native_handle()));
      std::make_shared<Session>(std::move(socket), options)->start();
      accept();
    });
  }
};

LocalFileServer::LocalFileServer(LocalFileServerOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
  const tcp::endpoint endpoint(asio::ip::make_address(impl_->options.host),
                               static_cast<unsigned short>(impl_->options.port));
  impl_->acceptor.open(endpoint.protocol());
  platform::keep_from_children(static_cast<std::intptr_t>(impl_->acceptor.native_handle()));
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->accept();
  impl_->running = true;
  impl_->thread = std::thread([impl = impl_] {
    impl->io.run();
    impl->running = false;
  });
}

LocalFileServer::~LocalFileServer() {
  asio::post(impl_->io, [impl = impl_] {
    beast::error_code ignored;
    impl->acceptor.close(ignored);
    impl->io.stop();
  });
  if (impl_->thread.joinable()) impl_->thread.join();
}

int LocalFileServer::port() const { return impl_->port; }
const fs::path& LocalFileServer::root() const { return impl_->options.root; }
bool LocalFileServer::running() const { return impl_->running.load(); }

}  // namespace tarnwick::app
