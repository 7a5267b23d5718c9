// A small WebSocket client for tests: connects like a page would, collects what the server sends.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::testing {

struct WsConnectOptions {
  std::string path = "/";
  // Sent as the Origin header when set (browsers always send one; other programs usually none).
  std::optional<std::string> origin;
  // wss:// when true; the server certificate must chain to `ca_file` (PEM) and match the host.
  bool tls = false;
  std::string ca_file;
  // Bound for the whole connect: resolve, TCP, TLS and the upgrade.
  std::chrono::milliseconds timeout = std::chrono::seconds(5);
};

// Every call is bounded and may come from any thread; messages are collected on a thread of the
// client's own.
class WsTestClient {
 public:
  WsTestClient();
  ~WsTestClient();  // drops the connection if still open
  WsTestClient(const WsTestClient&) = delete;
  WsTestClient& operator=(const WsTestClient&) = delete;

  // True once the upgrade succeeded. On failure error() says why, and handshake_status() gives
  // the HTTP status of the server's answer when there was one (403 for a refused Origin).
  bool connect(const std::string& host, int port, const WsConnectOptions& options = {});
  std::string error() const;
  int handshake_status() const;

  // Sends one text message; true when it was written.
  bool send_text(const std::string& text);

  // Stops taking messages from the socket, so that the server's sends pile up (a stalled page).
  void stop_reading();
  // Takes messages again after stop_reading.
  void resume_reading();

  // Waits until at least `n` messages have arrived in total.
  bool wait_for_messages(std::size_t n,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  std::vector<std::string> messages() const;
  std::size_t message_count() const;

  // True while connected and the server has not ended the connection.
  bool is_open() const;
  // Waits until the connection has ended (by either side).
  bool wait_closed(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // The code of the server's close frame once one arrived (1000 normal, 1009 too big), else 0.
  int close_code() const;

  // Closing handshake, then TCP close.
  void close();
  // Closes the TCP socket at once, without a WebSocket close (a page that vanished).
  void drop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwick::testing
