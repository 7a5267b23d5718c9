// A page stand-in for the benchmarks: a WebSocket client of the event channel that reads on a
// thread of its own and hands each message, with the moment it arrived, to a handler.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "bench_support.hpp"

namespace tarnwick::bench {

class PageReader {
 public:
  // Runs on the reader thread, once per message; `now_ns` is monotonic_ns() at its arrival.
  using Handler = std::function<void(std::string_view text, std::int64_t now_ns)>;

  explicit PageReader(Handler handler) : handler_(std::move(handler)) {}

  bool connect(int port) {
    namespace net = boost::asio;
    try {
      net::ip::tcp::resolver resolver(ioc_);
      net::connect(ws_.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
      ws_.handshake("127.0.0.1:" + std::to_string(port), "/");
    } catch (const std::exception& e) {
      std::fprintf(stderr, "bench page: %s\n", e.what());
      return false;
    }
    reader_ = std::thread([this] { read_loop(); });
    return true;
  }

  ~PageReader() {
    if (!reader_.joinable()) return;
    // Wakes the blocked read whether or not the server has gone already.
    ::shutdown(ws_.next_layer().native_handle(), SHUT_RDWR);
    reader_.join();
  }

 private:
  void read_loop() {
    boost::beast::flat_buffer buffer;
    for (;;) {
      boost::beast::error_code ec;
      ws_.read(buffer, ec);
      const std::int64_t now = monotonic_ns();
      if (ec) return;
      const auto data = buffer.cdata();
      handler_(std::string_view(static_cast<const char*>(data.data()), data.size()), now);
      buffer.clear();
    }
  }

  Handler handler_;
  boost::asio::io_context ioc_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_{ioc_};
  std::thread reader_;
};

}  // namespace tarnwick::bench
