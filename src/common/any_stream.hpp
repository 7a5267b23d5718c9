// A type-erased transport under a Beast WebSocket, so that Beast's WebSocket (and HTTP) code is
// compiled once per unit for both plain and TLS connections; only the transport's own reads and
// writes differ. Include it only from units that already use Beast.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

// Its own namespace: Beast finds async_teardown and beast_close_socket for it by argument lookup.
namespace tarnwick::transport {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace websocket = beast::websocket;
using error_code = beast::error_code;

using IoHandler = net::any_completion_handler<void(error_code, std::size_t)>;
using TeardownHandler = net::any_completion_handler<void(error_code)>;

class AnyStream {
 public:
  using executor_type = net::any_io_executor;

  struct Base {
    virtual ~Base() = default;
    virtual executor_type get_executor() = 0;
    virtual void read_some(std::vector<net::mutable_buffer> buffers, IoHandler handler) = 0;
    virtual void write_some(std::vector<net::const_buffer> buffers, IoHandler handler) = 0;
    virtual void teardown(beast::role_type role, TeardownHandler handler) = 0;
    virtual void close() = 0;
  };

  template <class Stream>
  struct Holder final : Base {
    template <class... Args>
    explicit Holder(Args&&... args) : stream(std::forward<Args>(args)...) {}
    executor_type get_executor() override { return stream.get_executor(); }
    void read_some(std::vector<net::mutable_buffer> buffers, IoHandler handler) override {
      stream.async_read_some(std::move(buffers), on_loop(std::move(handler)));
    }
    void write_some(std::vector<net::const_buffer> buffers, IoHandler handler) override {
      stream.async_write_some(std::move(buffers), on_loop(std::move(handler)));
    }
    void teardown(beast::role_type role, TeardownHandler handler) override {
      using websocket::async_teardown;
      async_teardown(role, stream, on_loop(std::move(handler)));
    }
    void close() override {
      error_code ignored;
      beast::get_lowest_layer(stream).socket().close(ignored);
    }
    // Boost 1.81's type-erased handlers name an executor that cannot be posted to; the stream's
    // own executor (the session's loop) can, and is where every handler runs anyway.
    template <class Handler>
    auto on_loop(Handler&& handler) {
      return net::bind_executor(stream.get_executor(), std::forward<Handler>(handler));
    }
    Stream stream;
  };

  explicit AnyStream(std::unique_ptr<Base> impl) : impl_(std::move(impl)) {}

  executor_type get_executor() { return impl_->get_executor(); }
  Base& impl() { return *impl_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return net::async_initiate<Token, void(error_code, std::size_t)>(
        [](auto handler, Base* impl, std::vector<net::mutable_buffer> list) {
          impl->read_some(std::move(list), IoHandler(std::move(handler)));
        },
        token, impl_.get(), to_vector<net::mutable_buffer>(buffers));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return net::async_initiate<Token, void(error_code, std::size_t)>(
        [](auto handler, Base* impl, std::vector<net::const_buffer> list) {
          impl->write_some(std::move(list), IoHandler(std::move(handler)));
        },
        token, impl_.get(), to_vector<net::const_buffer>(buffers));
  }

 private:
  template <class Out, class Buffers>
  static std::vector<Out> to_vector(const Buffers& buffers) {
    std::vector<Out> out;
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers);
         ++it) {
      out.emplace_back(*it);
    }
    return out;
  }

  std::unique_ptr<Base> impl_;
};

template <class Handler>
inline void async_teardown(beast::role_type role, AnyStream& stream, Handler&& handler) {
  stream.impl().teardown(role, TeardownHandler(std::forward<Handler>(handler)));
}

inline void beast_close_socket(AnyStream& stream) { stream.impl().close(); }

}  // namespace tarnwick::transport
