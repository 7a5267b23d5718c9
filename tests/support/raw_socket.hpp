// Plain TCP sockets for tests that must speak byte by byte to a server, or be a server that
// misbehaves on purpose (holds the line, trickles, closes early): BSD sockets on POSIX, Winsock on
// Windows, with the differences (SIGPIPE, closing, time-out units) kept here.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::testing {

class RawSocket {
 public:
  RawSocket() = default;
  ~RawSocket();
  RawSocket(RawSocket&& other) noexcept;
  RawSocket& operator=(RawSocket&& other) noexcept;
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;

  // A connection to `host` (a numeric IPv4 or IPv6 address) and `port`; throws
  // std::runtime_error when it cannot be made.
  static RawSocket connect_to(const std::string& host, int port);
  // A listener on 127.0.0.1 with a port chosen by the OS; throws std::runtime_error.
  static RawSocket listen_loopback(int backlog = 16);
  // Whether this machine can bind the IPv6 loopback address (::1).
  static bool ipv6_loopback_available();

  bool valid() const;
  // The socket as OpenSSL's SSL_set_fd takes it.
  int ssl_fd() const;
  int local_port() const;

  // Whether data (or a connection, on a listener) arrives within `timeout`.
  bool wait_readable(std::chrono::milliseconds timeout) const;
  // The next connection of a listener; an invalid socket when accepting failed.
  RawSocket accept();
  // Blocking send and receive bounded by `timeout` each.
  void set_timeouts(std::chrono::milliseconds timeout);

  // Bytes sent (a closed peer never raises a signal), or -1.
  long send_some(std::string_view data);
  bool send_all(std::string_view data);
  // Bytes received, 0 at the peer's end, -1 on failure.
  long receive_some(char* buffer, std::size_t size);

  void shutdown_both();
  void close();

 private:
  explicit RawSocket(std::uintptr_t handle) : handle_(handle) {}
  std::uintptr_t handle_ = kInvalid;
  static constexpr std::uintptr_t kInvalid = ~std::uintptr_t{0};
};

// An IPv4 address of this machine that is not loopback (the one outgoing traffic would leave
// from), or nothing when the machine has none.
std::optional<std::string> non_loopback_ipv4_address();

}  // namespace tarnwick::testing
