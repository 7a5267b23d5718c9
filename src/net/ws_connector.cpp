#include "net/ws_connector.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <utility>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

namespace tarnwick::net {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using transport::AnyStream;
using Plain = AnyStream::Holder<beast::tcp_stream>;
using Secure = AnyStream::Holder<ssl::stream<beast::tcp_stream>>;

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// SNI and the name the certificate must carry; an IP literal gets no SNI, and the certificate
// must name the address itself.
bool verify_host(SSL* native, const std::string& host) {
  error_code address_error;
  const auto address = asio::ip::make_address(host, address_error);
  if (address_error) {
    return SSL_set_tlsext_host_name(native, host.c_str()) == 1 &&
           SSL_set1_host(native, host.c_str()) == 1;
  }
  return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(native), address.to_string().c_str()) == 1;
}

}  // namespace

std::optional<WsEndpoint> parse_ws_url(std::string_view url, std::string& error) {
  const auto parsed = boost::urls::parse_uri(url);
  if (!parsed) {
    error = "invalid URL: " + std::string(url);
    return std::nullopt;
  }
  const std::string scheme = lower(parsed->scheme());
  if (scheme != "ws" && scheme != "wss") {
    error = "unsupported URL scheme: " + std::string(parsed->scheme());
    return std::nullopt;
  }
  WsEndpoint out;
  out.tls = scheme == "wss";
  out.host = std::string(parsed->host_address());
  if (out.host.empty()) {
    error = "URL without a host: " + std::string(url);
    return std::nullopt;
  }
  out.port = parsed->has_port() ? std::string(parsed->port()) : (out.tls ? "443" : "80");
  out.target = std::string(parsed->encoded_target());
  if (out.target.empty()) out.target = "/";
  out.host_header = parsed->has_port() ? std::string(parsed->encoded_host_and_port())
                                       : std::string(parsed->encoded_host());
  return out;
}

WsEndpoint endpoint_for_authority(std::string_view authority, bool tls, std::string target) {
  WsEndpoint out{std::string(authority), tls ? "443" : "80", tls, std::string(authority),
                 std::move(target)};
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close != std::string_view::npos) {
      out.host = std::string(authority.substr(1, close - 1));
      if (close + 1 < authority.size() && authority[close + 1] == ':') {
        out.port = std::string(authority.substr(close + 2));
      }
    }
    return out;
  }
  const auto colon = authority.rfind(':');
  if (colon != std::string_view::npos && authority.find(':') == colon) {
    out.host = std::string(authority.substr(0, colon));
    out.port = std::string(authority.substr(colon + 1));
  }
  return out;
}

std::unique_ptr<ssl::context> client_tls_context(error_code& trust_store_error) {
  auto tls = std::make_unique<ssl::context>(ssl::context::tls_client);
  trust_store_error = {};
  tls->set_default_verify_paths(trust_store_error);
  tls->set_verify_mode(ssl::verify_peer);
  return tls;
}

const char* step_name(WsStep step) {
  switch (step) {
    case WsStep::resolve:
      return "resolve";
    case WsStep::connect:
      return "connect";
    case WsStep::tls_setup:
      return "TLS set-up";
    case WsStep::tls_handshake:
      return "TLS handshake";
    case WsStep::upgrade:
      return "WebSocket upgrade";
  }
  return "connect";
}

struct WsConnector::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::io_context& l, ssl::context* t, WsEndpoint w, WsConnectOptions o, Done d)
      : loop(l),
        tls(t),
        where(std::move(w)),
        options(std::move(o)),
        done(std::move(d)),
        resolver(l),
        deadline(l) {}

  asio::io_context& loop;
  ssl::context* tls;
  const WsEndpoint where;
  WsConnectOptions options;
  Done done;
  tcp::resolver resolver;
  asio::steady_timer deadline;
  std::unique_ptr<AnyStream::Base> transport;  // until the WebSocket owns it
  std::unique_ptr<WebSocket> ws;
  bool finished = false;
  bool timed_out = false;
  bool aborted = false;

  beast::tcp_stream& tcp_layer() {
    return where.tls ? beast::get_lowest_layer(static_cast<Secure&>(*transport).stream)
                     : static_cast<Plain&>(*transport).stream;
  }

  void close_everything() {
    resolver.cancel();
    if (transport) transport->close();
    if (ws) beast_close_socket(ws->next_layer());
  }

  void start() {
    if (aborted) {
      fail(WsFailure{WsStep::resolve, asio::error::operation_aborted, false, true});
      return;
    }
    if (where.tls) {
      transport = std::make_unique<Secure>(loop, *tls);
    } else {
      transport = std::make_unique<Plain>(loop);
    }
    deadline.expires_after(options.timeout);
    deadline.async_wait([self = shared_from_this()](const error_code& ec) {
      if (ec || self->finished) return;
      self->timed_out = true;
      self->close_everything();
    });
    resolver.async_resolve(
        where.host, where.port,
        [self = shared_from_this()](const error_code& ec, const tcp::resolver::results_type& r) {
          if (self->step_failed(WsStep::resolve, ec)) return;
          self->tcp_layer().async_connect(r, [self](const error_code& ec, const tcp::endpoint&) {
            if (self->step_failed(WsStep::connect, ec)) return;
            if (self->options.no_delay) {
              error_code ignored;
              self->tcp_layer().socket().set_option(tcp::no_delay(true), ignored);
            }
            if (self->where.tls) {
              self->tls_handshake();
            } else {
              self->upgrade();
            }
          });
        });
  }

  void tls_handshake() {
    auto& stream = static_cast<Secure&>(*transport).stream;
    if (!verify_host(stream.native_handle(), where.host)) {
      fail(WsFailure{WsStep::tls_setup, {}, false, false});
      return;
    }
    stream.async_handshake(ssl::stream_base::client,
                           [self = shared_from_this()](const error_code& ec) {
                             if (self->step_failed(WsStep::tls_handshake, ec)) return;
                             self->upgrade();
                           });
  }

  void upgrade() {
    // From here on the WebSocket layer keeps its own time limits.
    tcp_layer().expires_never();
    ws = std::make_unique<WebSocket>(std::move(transport));
    if (options.configure) options.configure(*ws);
    ws->async_handshake(where.host_header, where.target,
                        [self = shared_from_this()](const error_code& ec) {
                          if (self->step_failed(WsStep::upgrade, ec)) return;
                          self->finished = true;
                          self->deadline.cancel();
                          auto done = std::move(self->done);
                          done(std::move(self->ws), std::nullopt);
                        });
  }

  // True when the step failed (and the failure has been reported), or the opening was
  // abandoned meanwhile.
  bool step_failed(WsStep step, const error_code& ec) {
    if (finished) return true;
    if (!ec && !aborted && !timed_out) return false;
    fail(WsFailure{step, ec, timed_out, aborted});
    return true;
  }

  // The one way an opening fails.
  void fail(WsFailure failure) {
    if (finished) return;
    finished = true;
    deadline.cancel();
    close_everything();
    transport.reset();
    ws.reset();
    auto d = std::move(done);
    d(nullptr, std::move(failure));
  }
};

std::shared_ptr<WsConnector> WsConnector::open(asio::io_context& loop, ssl::context* tls,
                                               WsEndpoint where, WsConnectOptions options,
                                               Done done) {
  auto impl =
      std::make_shared<Impl>(loop, tls, std::move(where), std::move(options), std::move(done));
  // Started from the loop, so `done` never runs inside this call.
  asio::post(loop, [impl] { impl->start(); });
  return std::make_shared<WsConnector>(impl);
}

void WsConnector::abort() {
  const auto impl = impl_.lock();
  if (!impl || impl->finished) return;
  impl->aborted = true;
  impl->close_everything();
}

}  // namespace tarnwick::net
