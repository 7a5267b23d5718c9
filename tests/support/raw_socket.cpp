#include "support/raw_socket.hpp"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
// After the socket headers: it needs their types.
#include <iphlpapi.h>
#else
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

namespace tarnwick::testing {
namespace {

#if defined(_WIN32)
using Native = SOCKET;
constexpr int kNoSignal = 0;  // Winsock raises no signal on a closed peer
struct WinsockStartup {
  WinsockStartup() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  }
};
void ensure_started() { static WinsockStartup started; }
void close_native(Native s) { ::closesocket(s); }
int poll_native(pollfd* p, int timeout_ms) { return ::WSAPoll(p, 1, timeout_ms); }
#else
using Native = int;
constexpr int kNoSignal = MSG_NOSIGNAL;
void ensure_started() {}
void close_native(Native s) { ::close(s); }
int poll_native(pollfd* p, int timeout_ms) { return ::poll(p, 1, timeout_ms); }
#endif

Native native(std::uintptr_t handle) { return static_cast<Native>(handle); }

Native new_socket(int family) {
  ensure_started();
#if defined(_WIN32)
  // Not inherited by child processes, as SOCK_CLOEXEC does below.
  return ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
#else
  return ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
#endif
}

bool invalid_native(Native s) {
#if defined(_WIN32)
  return s == INVALID_SOCKET;
#else
  return s < 0;
#endif
}

}  // namespace

RawSocket::~RawSocket() { close(); }

RawSocket::RawSocket(RawSocket&& other) noexcept
    : handle_(std::exchange(other.handle_, kInvalid)) {}

RawSocket& RawSocket::operator=(RawSocket&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, kInvalid);
  }
  return *this;
}

RawSocket RawSocket::connect_to(const std::string& host, int port) {
  sockaddr_storage address{};
  socklen_t length = 0;
  int family = AF_INET;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof *v4;
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    family = AF_INET6;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof *v6;
  } else {
    throw std::runtime_error("not a numeric address: " + host);
  }
  const Native s = new_socket(family);
  if (invalid_native(s)) throw std::runtime_error("cannot make a socket");
  RawSocket socket(static_cast<std::uintptr_t>(s));
  if (::connect(s, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    throw std::runtime_error("cannot connect to " + host + ":" + std::to_string(port));
  }
  return socket;
}

RawSocket RawSocket::listen_loopback(int backlog) {
  const Native s = new_socket(AF_INET);
  if (invalid_native(s)) throw std::runtime_error("cannot make a socket");
  RawSocket socket(static_cast<std::uintptr_t>(s));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(s, backlog) != 0) {
    throw std::runtime_error("cannot listen on loopback");
  }
  return socket;
}

bool RawSocket::ipv6_loopback_available() {
  const Native s = new_socket(AF_INET6);
  if (invalid_native(s)) return false;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  const bool bound = ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close_native(s);
  return bound;
}

bool RawSocket::valid() const { return handle_ != kInvalid; }

int RawSocket::ssl_fd() const { return static_cast<int>(native(handle_)); }

int RawSocket::local_port() const {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(native(handle_), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return 0;
  }
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  }
  return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

bool RawSocket::wait_readable(std::chrono::milliseconds timeout) const {
  pollfd p{};
  p.fd = native(handle_);
  p.events = POLLIN;
  return poll_native(&p, static_cast<int>(timeout.count())) == 1;
}

RawSocket RawSocket::accept() {
  const Native s = ::accept(native(handle_), nullptr, nullptr);
  if (invalid_native(s)) return RawSocket();
  return RawSocket(static_cast<std::uintptr_t>(s));
}

void RawSocket::set_timeouts(std::chrono::milliseconds timeout) {
#if defined(_WIN32)
  const DWORD ms = static_cast<DWORD>(timeout.count());
  ::setsockopt(native(handle_), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms),
               sizeof ms);
  ::setsockopt(native(handle_), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms),
               sizeof ms);
#else
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(native(handle_), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(native(handle_), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
#endif
}

long RawSocket::send_some(std::string_view data) {
  const int size = static_cast<int>(std::min<std::size_t>(data.size(), 1 << 30));
  return static_cast<long>(::send(native(handle_), data.data(), size, kNoSignal));
}

bool RawSocket::send_all(std::string_view data) {
  while (!data.empty()) {
    const long n = send_some(data);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

long RawSocket::receive_some(char* buffer, std::size_t size) {
  const int bounded = static_cast<int>(std::min<std::size_t>(size, 1 << 30));
  return static_cast<long>(::recv(native(handle_), buffer, bounded, 0));
}

void RawSocket::shutdown_both() {
  if (!valid()) return;
#if defined(_WIN32)
  ::shutdown(native(handle_), SD_BOTH);
#else
  ::shutdown(native(handle_), SHUT_RDWR);
#endif
}

void RawSocket::close() {
  if (!valid()) return;
  close_native(native(std::exchange(handle_, kInvalid)));
}

std::optional<std::string> non_loopback_ipv4_address() {
  std::optional<std::string> found;
  auto take = [&](const sockaddr* address) {
    if (found || address == nullptr || address->sa_family != AF_INET) return;
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) return;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    found = text;
  };
#if defined(_WIN32)
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer(size);
  auto* adapters = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
  if (::GetAdaptersAddresses(AF_INET, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST, nullptr,
                             adapters, &size) == ERROR_BUFFER_OVERFLOW) {
    buffer.resize(size);
    adapters = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
    if (::GetAdaptersAddresses(AF_INET, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST, nullptr,
                               adapters, &size) != NO_ERROR) {
      return std::nullopt;
    }
  }
  for (auto* a = adapters; a != nullptr; a = a->Next) {
    if (a->IfType == IF_TYPE_SOFTWARE_LOOPBACK || a->OperStatus != IfOperStatusUp) continue;
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) take(u->Address.lpSockaddr);
  }
#else
  ifaddrs* addresses = nullptr;
  if (::getifaddrs(&addresses) != 0) return std::nullopt;
  for (ifaddrs* a = addresses; a != nullptr; a = a->ifa_next) take(a->ifa_addr);
  ::freeifaddrs(addresses);
#endif
  return found;
}

}  // namespace tarnwick::testing
