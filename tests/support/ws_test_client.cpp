#include "support/ws_test_client.hpp"

#include <openssl/ssl.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace tarnwick::testing {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = net::ssl;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// What the loop thread reports to the test thread.
struct State {
  mutable std::mutex mutex;
  mutable std::condition_variable cv;
  std::vector<std::string> messages;
  bool open = false;
  bool ended = false;
  std::string error;
  int status = 0;
  int close_code = 0;

  void add_message(std::string text) {
    std::lock_guard lock(mutex);
    messages.push_back(std::move(text));
    cv.notify_all();
  }
  void set_ended(int code) {
    std::lock_guard lock(mutex);
    if (close_code == 0) close_code = code;
    open = false;
    ended = true;
    cv.notify_all();
  }
};

struct ConnectResult {
  bool ok = false;
  std::string error;
  int status = 0;
};

class Connection {
 public:
  virtual ~Connection() = default;
  virtual void connect(const std::string& host, int port, const WsConnectOptions& options,
                       std::function<void(ConnectResult)> done) = 0;
  virtual void send(std::shared_ptr<const std::string> text, std::function<void(bool)> done) = 0;
  virtual void close(std::function<void()> done) = 0;
  virtual void drop() = 0;
  virtual void stop_reading() = 0;
  virtual void resume_reading() = 0;
};

std::shared_ptr<ssl::context> make_client_context(const WsConnectOptions& options) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  context->set_verify_mode(ssl::verify_peer);
  if (!options.ca_file.empty()) context->load_verify_file(options.ca_file);
  return context;
}

template <bool kTls>
class ClientConnection final : public Connection,
                               public std::enable_shared_from_this<ClientConnection<kTls>> {
  using Transport = std::conditional_t<kTls, ssl::stream<beast::tcp_stream>, beast::tcp_stream>;

 public:
  ClientConnection(net::io_context& ioc, State& state) requires(!kTls)
      : state_(state), resolver_(ioc), ws_(ioc) {}

  ClientConnection(net::io_context& ioc, State& state,
                   std::shared_ptr<ssl::context> context) requires(kTls)
      : state_(state), resolver_(ioc), context_(std::move(context)), ws_(ioc, *context_) {}

  void connect(const std::string& host, int port, const WsConnectOptions& options,
               std::function<void(ConnectResult)> done) override {
    host_ = host;
    port_ = port;
    options_ = options;
    done_ = std::move(done);
    resolver_.async_resolve(
        host, std::to_string(port),
        beast::bind_front_handler(&ClientConnection::on_resolve, this->shared_from_this()));
  }

  void send(std::shared_ptr<const std::string> text, std::function<void(bool)> done) override {
    ws_.text(true);
    ws_.async_write(net::buffer(*text),
                    [self = this->shared_from_this(), text, done = std::move(done)](
                        beast::error_code ec, std::size_t) { done(!ec); });
  }

  void close(std::function<void()> done) override {
    ws_.async_close(websocket::close_code::normal,
                    [self = this->shared_from_this(), done = std::move(done)](beast::error_code) {
                      self->close_socket();
                      self->state_.set_ended(static_cast<int>(self->ws_.reason().code));
                      done();
                    });
  }

  void drop() override { close_socket(); }

  void stop_reading() override { paused_ = true; }

  void resume_reading() override {
    paused_ = false;
    if (!read_pending_ && state_open()) read_next();
  }

 private:
  void finish_connect(ConnectResult result) {
    if (done_) {
      auto done = std::move(done_);
      done_ = nullptr;
      done(std::move(result));
    }
  }

  void fail(const char* stage, const beast::error_code& ec, int status = 0) {
    close_socket();
    finish_connect({false, std::string(stage) + ": " + ec.message(), status});
  }

  void on_resolve(beast::error_code ec, tcp::resolver::results_type results) {
    if (ec) return fail("resolve", ec);
    beast::get_lowest_layer(ws_).expires_after(options_.timeout);
    beast::get_lowest_layer(ws_).async_connect(
        results,
        beast::bind_front_handler(&ClientConnection::on_tcp_connect, this->shared_from_this()));
  }

  void on_tcp_connect(beast::error_code ec, const tcp::endpoint&) {
    if (ec) return fail("connect", ec);
    beast::error_code option_ec;
    beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true), option_ec);
    if constexpr (kTls) {
      SSL_set_tlsext_host_name(ws_.next_layer().native_handle(), host_.c_str());
      ws_.next_layer().set_verify_callback(ssl::host_name_verification(host_));
      ws_.next_layer().async_handshake(
          ssl::stream_base::client,
          beast::bind_front_handler(&ClientConnection::on_tls_handshake, this->shared_from_this()));
    } else {
      upgrade();
    }
  }

  void on_tls_handshake(beast::error_code ec) {
    if (ec) return fail("tls handshake", ec);
    upgrade();
  }

  void upgrade() {
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = options_.timeout;
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws_.set_option(timeouts);
    if (options_.origin) {
      ws_.set_option(websocket::stream_base::decorator(
          [origin = *options_.origin](websocket::request_type& request) {
            request.set(http::field::origin, origin);
          }));
    }
    ws_.read_message_max(64 * 1024 * 1024);
    ws_.async_handshake(
        response_, host_ + ":" + std::to_string(port_), options_.path,
        beast::bind_front_handler(&ClientConnection::on_upgrade, this->shared_from_this()));
  }

  void on_upgrade(beast::error_code ec) {
    if (ec) {
      const int status =
          ec == websocket::error::upgrade_declined ? static_cast<int>(response_.result_int()) : 0;
      return fail("websocket handshake", ec, status);
    }
    {
      std::lock_guard lock(state_.mutex);
      state_.open = true;
    }
    finish_connect({true, "", static_cast<int>(response_.result_int())});
    read_next();
  }

  bool state_open() {
    std::lock_guard lock(state_.mutex);
    return state_.open;
  }

  void read_next() {
    read_pending_ = true;
    ws_.async_read(buffer_,
                   beast::bind_front_handler(&ClientConnection::on_read, this->shared_from_this()));
  }

  void on_read(beast::error_code ec, std::size_t) {
    read_pending_ = false;
    if (ec) {
      // A close frame may have arrived even when the read then ended on a transport error.
      const int code = static_cast<int>(ws_.reason().code);
      close_socket();
      state_.set_ended(code);
      return;
    }
    state_.add_message(beast::buffers_to_string(buffer_.data()));
    buffer_.clear();
    if (!paused_) read_next();
  }

  void close_socket() { beast::get_lowest_layer(ws_).close(); }

  State& state_;
  tcp::resolver resolver_;
  std::shared_ptr<ssl::context> context_;
  websocket::stream<Transport> ws_;
  websocket::response_type response_;
  beast::flat_buffer buffer_;
  std::string host_;
  int port_ = 0;
  WsConnectOptions options_;
  std::function<void(ConnectResult)> done_;
  bool paused_ = false;
  bool read_pending_ = false;
};

constexpr auto kOperationTimeout = std::chrono::seconds(5);

}  // namespace

struct WsTestClient::Impl {
  State state;
  net::io_context ioc{1};
  net::executor_work_guard<net::io_context::executor_type> work = net::make_work_guard(ioc);
  std::thread thread;
  // Loop-thread only.
  std::shared_ptr<Connection> connection;

  // Runs `fn(connection)` on the loop and waits (bounded) for it to report through its promise.
  template <class T, class Fn>
  std::optional<T> run(std::chrono::milliseconds timeout, Fn fn) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    net::post(ioc, [promise, fn = std::move(fn)]() mutable { fn(promise); });
    if (future.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    return future.get();
  }
};

WsTestClient::WsTestClient() : impl_(std::make_unique<Impl>()) {
  impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

WsTestClient::~WsTestClient() {
  drop();
  impl_->work.reset();
  impl_->ioc.stop();
  impl_->thread.join();
}

bool WsTestClient::connect(const std::string& host, int port, const WsConnectOptions& options) {
  std::shared_ptr<ssl::context> context;
  if (options.tls) {
    try {
      context = make_client_context(options);
    } catch (const std::exception& e) {
      std::lock_guard lock(impl_->state.mutex);
      impl_->state.error = std::string("tls context: ") + e.what();
      return false;
    }
  }
  auto result = impl_->run<ConnectResult>(
      options.timeout + std::chrono::seconds(1),
      [this, host, port, options,
       context](const std::shared_ptr<std::promise<ConnectResult>>& promise) {
        if (impl_->connection) {
          promise->set_value({false, "already connected", 0});
          return;
        }
        std::shared_ptr<Connection> connection;
        if (options.tls) {
          connection = std::make_shared<ClientConnection<true>>(impl_->ioc, impl_->state, context);
        } else {
          connection = std::make_shared<ClientConnection<false>>(impl_->ioc, impl_->state);
        }
        impl_->connection = connection;
        connection->connect(host, port, options,
                            [promise](ConnectResult r) { promise->set_value(std::move(r)); });
      });
  const ConnectResult outcome = result.value_or(ConnectResult{false, "connect timed out", 0});
  std::lock_guard lock(impl_->state.mutex);
  impl_->state.error = outcome.error;
  impl_->state.status = outcome.status;
  return outcome.ok;
}

std::string WsTestClient::error() const {
  std::lock_guard lock(impl_->state.mutex);
  return impl_->state.error;
}

int WsTestClient::handshake_status() const {
  std::lock_guard lock(impl_->state.mutex);
  return impl_->state.status;
}

bool WsTestClient::send_text(const std::string& text) {
  auto message = std::make_shared<const std::string>(text);
  auto result = impl_->run<bool>(
      kOperationTimeout, [this, message](const std::shared_ptr<std::promise<bool>>& promise) {
        if (!impl_->connection) return promise->set_value(false);
        impl_->connection->send(message, [promise](bool ok) { promise->set_value(ok); });
      });
  return result.value_or(false);
}

void WsTestClient::stop_reading() {
  impl_->run<bool>(kOperationTimeout, [this](const std::shared_ptr<std::promise<bool>>& promise) {
    if (impl_->connection) impl_->connection->stop_reading();
    promise->set_value(true);
  });
}

void WsTestClient::resume_reading() {
  impl_->run<bool>(kOperationTimeout, [this](const std::shared_ptr<std::promise<bool>>& promise) {
    if (impl_->connection) impl_->connection->resume_reading();
    promise->set_value(true);
  });
}

bool WsTestClient::wait_for_messages(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->state.mutex);
  return impl_->state.cv.wait_for(lock, timeout, [&] { return impl_->state.messages.size() >= n; });
}

std::vector<std::string> WsTestClient::messages() const {
  std::lock_guard lock(impl_->state.mutex);
  return impl_->state.messages;
}

std::size_t WsTestClient::message_count() const {
  std::lock_guard lock(impl_->state.mutex);
  return impl_->state.messages.size();
}

bool WsTestClient::is_open() const {
  std::lock_guard lock(impl_->state.mutex);
  return impl_->state.open;
}

bool WsTestClient::wait_closed(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->state.mutex);
  return impl_->state.cv.wait_for(lock, timeout, [&] { return !impl_->state.open; });
}

int WsTestClient::close_code() const {
  std::lock_guard lock(impl_->state.mutex);
  return impl_->state.close_code;
}

void WsTestClient::close() {
  impl_->run<bool>(kOperationTimeout + std::chrono::seconds(1),
                   [this](const std::shared_ptr<std::promise<bool>>& promise) {
                     if (!impl_->connection) return promise->set_value(true);
                     impl_->connection->close([promise] { promise->set_value(true); });
                   });
}

void WsTestClient::drop() {
  impl_->run<bool>(kOperationTimeout, [this](const std::shared_ptr<std::promise<bool>>& promise) {
    if (impl_->connection) impl_->connection->drop();
    promise->set_value(true);
  });
}

}  // namespace tarnwick::testing
