// The event channel: a local WebSocket server that pushes every change to the front-end page.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

typedef struct ssl_ctx_st SSL_CTX;

namespace tarnwick::common {
class Clock;
}

namespace tarnwick::channel {

using Json = nlohmann::ordered_json;

// Supplies the server's TLS context when the channel runs in TLS mode; ownership of the returned
// context passes to the caller. nullptr: no context could be made.
using TlsContextProvider = std::function<SSL_CTX*()>;

// What every event goes out as: {"type": <event_type>, "data": <data_json>}, with the data
// already JSON text.
std::string event_envelope(const std::string& event_type, std::string_view data_json);

class WSService {
 public:
  // `use_tls` is asked once, when the server starts (the front-end mode may change before that).
  WSService(int port, std::function<bool()> use_tls);
  ~WSService();
  WSService(const WSService&) = delete;
  WSService& operator=(const WSService&) = delete;

  void set_tls_context_provider(TlsContextProvider provider);
  // Origins ("scheme://host[:port]") whose pages may connect. A handshake that carries an Origin
  // header outside this list is refused; one without Origin (not a browser page) is accepted.
  void set_allowed_origins(std::vector<std::string> origins);

  // The clock on which a page that reads nothing is timed out (tests pass a manual one). Set it
  // before start; it must outlive the service.
  void set_clock(const common::Clock& clock);

  // Starts the server on a thread of its own and returns at once. A second call while the server
  // runs leaves it and its clients alone.
  void start();

  // Sends one event to every connected client; any thread, never waits for delivery.
  // Throws when `data` cannot be encoded (only when at least one client is connected).
  void broadcast(const std::string& event_type, const Json& data);
  // The same with `data_json` already written as JSON text in the form common::json_text gives
  // (ASCII only), for events sent so often that building a JSON value for each costs too much.
  // The text goes out as it is.
  void broadcast_text(const std::string& event_type, std::string_view data_json);

  std::size_t client_count() const;
  // Clients the channel gave up on since it started (a send to them failed).
  std::size_t dropped_client_count() const;
  // The bound port once listening (useful when constructed with port 0), else 0.
  int listening_port() const;
  // Waits (bounded) until the server listens or its start has failed; true when listening.
  bool wait_until_ready(std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tarnwick::channel
