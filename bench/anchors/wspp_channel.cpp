#include "wspp_channel.hpp"

#include <atomic>
#include <set>
#include <thread>

#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>

namespace tarnwick::bench {

using Server = websocketpp::server<websocketpp::config::asio>;

struct WsppChannel::Impl {
  Server server;
  // Touched on the server's thread only.
  std::set<websocketpp::connection_hdl, std::owner_less<websocketpp::connection_hdl>> clients;
  std::atomic<std::size_t> count{0};
  int port = 0;
  std::thread thread;

  void joined(websocketpp::connection_hdl hdl) {
    clients.insert(hdl);
    count.store(clients.size(), std::memory_order_release);
  }
  void left(websocketpp::connection_hdl hdl) {
    clients.erase(hdl);
    count.store(clients.size(), std::memory_order_release);
  }
};

WsppChannel::WsppChannel() : impl_(std::make_unique<Impl>()) {}

WsppChannel::~WsppChannel() {
  if (impl_->thread.joinable()) {
    impl_->server.stop();
    impl_->thread.join();
  }
}

bool WsppChannel::start() {
  Server& server = impl_->server;
  server.clear_access_channels(websocketpp::log::alevel::all);
  server.clear_error_channels(websocketpp::log::elevel::all);
  std::error_code ec;
  server.init_asio(ec);
  if (ec) return false;
  server.set_reuse_addr(true);
  // As every latency-minded server does: small frames leave at once.
  server.set_tcp_post_init_handler([this](websocketpp::connection_hdl hdl) {
    std::error_code ignored;
    const auto connection = impl_->server.get_con_from_hdl(hdl, ignored);
    if (connection) connection->get_socket().set_option(asio::ip::tcp::no_delay(true), ignored);
  });
  server.set_open_handler([this](websocketpp::connection_hdl hdl) { impl_->joined(hdl); });
  server.set_close_handler([this](websocketpp::connection_hdl hdl) { impl_->left(hdl); });
  server.set_fail_handler([this](websocketpp::connection_hdl hdl) { impl_->left(hdl); });
  server.listen(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  if (ec) return false;
  server.start_accept(ec);
  if (ec) return false;
  const auto endpoint = server.get_local_endpoint(ec);
  if (ec) return false;
  impl_->port = endpoint.port();
  impl_->thread = std::thread([this] { impl_->server.run(); });
  return true;
}

int WsppChannel::port() const { return impl_->port; }

std::size_t WsppChannel::client_count() const {
  return impl_->count.load(std::memory_order_acquire);
}

void WsppChannel::broadcast_text(std::shared_ptr<const std::string> message) {
  if (client_count() == 0) return;
  asio::post(impl_->server.get_io_service(), [this, message = std::move(message)] {
    for (const auto& hdl : impl_->clients) {
      std::error_code ec;
      impl_->server.send(hdl, *message, websocketpp::frame::opcode::text, ec);
    }
  });
}

}  // namespace tarnwick::bench
