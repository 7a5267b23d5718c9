// The one way this program opens a WebSocket as a client: the address's parts, resolving,
// connecting, TLS with the peer's certificate and host name verified, and the upgrade, all under
// one deadline, with every failure reported once through one path that names its step.
//
// Beast types appear here: include it only from units that already use Beast (the clients'
// own .cpp files), never from a header.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "common/any_stream.hpp"

namespace tarnwick::net {

namespace ssl = boost::asio::ssl;
using error_code = boost::beast::error_code;
// One stream type for plain and TLS connections alike, so Beast's WebSocket code is compiled
// once per unit.
using WebSocket = boost::beast::websocket::stream<transport::AnyStream>;

struct WsEndpoint {
  std::string host;  // a name or an address, without brackets
  std::string port;
  bool tls = false;
  std::string host_header;  // host[:port] as the Host header carries it
  std::string target;       // path and query, "/" at least
};

// ws://host[:port]/path or wss://...; nullopt with `error` set ("invalid URL: ...", "unsupported
// URL scheme: ...", "URL without a host: ...") otherwise.
std::optional<WsEndpoint> parse_ws_url(std::string_view url, std::string& error);

// "host", "host:port" or "[v6]:port" of a bare authority; the port defaults by `tls`.
WsEndpoint endpoint_for_authority(std::string_view authority, bool tls, std::string target);

// A client TLS context on the platform's trust store (SSL_CERT_FILE and SSL_CERT_DIR replace it
// when set) that verifies the peer. `trust_store_error` is set when the store could not be read.
std::unique_ptr<ssl::context> client_tls_context(error_code& trust_store_error);

// The steps of an opening, in order.
enum class WsStep { resolve, connect, tls_setup, tls_handshake, upgrade };
// "resolve", "connect", "TLS set-up", "TLS handshake", "WebSocket upgrade"
const char* step_name(WsStep step);

struct WsFailure {
  WsStep step = WsStep::resolve;
  error_code ec;           // empty for a TLS set-up failure
  bool timed_out = false;  // the deadline ended the opening
  bool aborted = false;    // abort() ended it
};

struct WsConnectOptions {
  // Bound on every step together.
  std::chrono::milliseconds timeout{10000};
  // Small frames leave at once instead of waiting for the peer's acknowledgement.
  bool no_delay = false;
  // Sets the stream's options (limits, decorator with the request headers) before the upgrade.
  std::function<void(WebSocket&)> configure;
};

class WsConnector {
 public:
  // On success the upgraded stream, else the failure; runs on the loop, never inline.
  using Done = std::function<void(std::unique_ptr<WebSocket> ws, std::optional<WsFailure>)>;

  // Starts opening `where` on `loop`; `tls` (needed for a TLS endpoint) must outlive the
  // opening and the stream.
  static std::shared_ptr<WsConnector> open(boost::asio::io_context& loop, ssl::context* tls,
                                           WsEndpoint where, WsConnectOptions options, Done done);

  // Abandons the opening: `done` gets a failure marked aborted (unless it has run already or
  // the opening is gone with its loop). Loop thread only.
  void abort();

  struct Impl;
  explicit WsConnector(std::weak_ptr<Impl> impl) : impl_(std::move(impl)) {}

 private:
  // Only the opening's own pending work keeps it alive: `done` usually holds its owner, which
  // holds this handle, and a loop that goes away with the opening under way would otherwise
  // leave the two holding each other.
  std::weak_ptr<Impl> impl_;
};

}  // namespace tarnwick::net
