// The event channel's transport done with websocketpp on Asio, as an anchor: a server on a
// thread of its own that sends each given text to every connected client. Kept behind this
// interface because websocketpp's headers build as C++17 only.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace tarnwick::bench {

class WsppChannel {
 public:
  WsppChannel();
  ~WsppChannel();
  WsppChannel(const WsppChannel&) = delete;
  WsppChannel& operator=(const WsppChannel&) = delete;

  // Listens on 127.0.0.1 at a port the system picks and serves on a thread of its own; false
  // when it cannot listen.
  bool start();
  int port() const;
  std::size_t client_count() const;
  // Sends `message` as a text frame to every connected client; any thread, never waits.
  void broadcast_text(std::shared_ptr<const std::string> message);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwick::bench
