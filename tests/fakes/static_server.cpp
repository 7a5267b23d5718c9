#include "fakes/static_server.hpp"

#include <atomic>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "platform/handles.hpp"

namespace tarnwick::fakes {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

std::string content_type_for(const std::filesystem::path& path) {
  const std::string ext = path.extension().string();
  if (ext == ".html" || ext == ".htm") return "text/html; charset=utf-8";
  if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".json") return "application/json";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".ico") return "image/x-icon";
  if (ext == ".wasm") return "application/wasm";
  return "application/octet-stream";
}

namespace {

// Maps a request target to a file below `root`, or nothing when it would leave it.
std::optional<std::filesystem::path> resolve(const std::filesystem::path& root,
                                             std::string_view target) {
  target = target.substr(0, target.find_first_of("?#"));
  if (target.empty() || target.front() != '/') return std::nullopt;
  std::filesystem::path relative;
  std::size_t start = 1;
  while (start <= target.size()) {
    std::size_t end = target.find('/', start);
    if (end == std::string_view::npos) end = target.size();
    const std::string_view seg = target.substr(start, end - start);
    if (seg == "..") return std::nullopt;
    if (!seg.empty() && seg != ".") relative /= std::string(seg);
    start = end + 1;
  }
  std::filesystem::path path = root / relative;
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) path /= "index.html";
  return path;
}

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, std::filesystem::path root, std::atomic<std::size_t>& count)
      : stream_(std::move(socket)), root_(std::move(root)), count_(count) {}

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
    ++count_;
    auto response = std::make_shared<http::response<http::string_body>>();
    response->version(request_.version());
    response->keep_alive(request_.keep_alive());
    response->set(http::field::server, "tarnwick-devstack");
    response->set(http::field::cache_control, "no-store");
    const auto path = resolve(root_, request_.target());
    std::string body;
    if (request_.method() != http::verb::get && request_.method() != http::verb::head) {
      response->result(http::status::method_not_allowed);
    } else if (!path || !read_file(*path, body)) {
      response->result(http::status::not_found);
      response->set(http::field::content_type, "text/plain; charset=utf-8");
      body = "not found";
    } else {
      response->result(http::status::ok);
      response->set(http::field::content_type, content_type_for(*path));
    }
    if (request_.method() != http::verb::head) response->body() = std::move(body);
    response->prepare_payload();
    http::async_write(stream_, *response,
                      [self = shared_from_this(), response](beast::error_code ec, std::size_t) {
                        if (ec || !response->keep_alive()) return self->close();
                        self->read();
                      });
  }

  static bool read_file(const std::filesystem::path& path, std::string& out) {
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
  http::request<http::string_body> request_;
  std::filesystem::path root_;
  std::atomic<std::size_t>& count_;
};

}  // namespace

struct StaticServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::filesystem::path root;
  std::atomic<std::size_t> count{0};
  int port = 0;
  std::thread thread;

  void accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec) return;
      std::make_shared<Session>(std::move(socket), root, count)->start();
      accept();
    });
  }
};

StaticServer::StaticServer(std::filesystem::path root, int port, std::string host)
    : impl_(std::make_shared<Impl>()) {
  impl_->root = std::move(root);
  const tcp::endpoint endpoint(asio::ip::make_address(host), static_cast<unsigned short>(port));
  impl_->acceptor.open(endpoint.protocol());
  platform::keep_from_children(static_cast<std::intptr_t>(impl_->acceptor.native_handle()));
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->accept();
  impl_->thread = std::thread([impl = impl_] { impl->io.run(); });
}

StaticServer::~StaticServer() {
  asio::post(impl_->io, [impl = impl_] {
    beast::error_code ignored;
    impl->acceptor.close(ignored);
    impl->io.stop();
  });
  if (impl_->thread.joinable()) impl_->thread.join();
}

int StaticServer::port() const { return impl_->port; }

std::string StaticServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port()); }

std::size_t StaticServer::request_count() const { return impl_->count.load(); }

}  // namespace tarnwick::fakes
