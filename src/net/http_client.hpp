// Blocking HTTP calls for the back-end, the workflow streams, downloads and room pages.
//
// Every call runs on the caller's thread and is bounded: one connect time-out covers name lookup,
// TCP and TLS set-up, and one read time-out covers every wait for data (the wait for the response
// to begin, and every pause inside it). There is no total cap, so a long stream that keeps
// delivering runs as long as it delivers. Nothing is retried.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarnwick::common {
class Clock;
class StopSignal;
}  // namespace tarnwick::common

namespace tarnwick::net {

using Json = nlohmann::ordered_json;

// Header name and value pairs in the order sent or received; lookups ignore letter case.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

std::optional<std::string> find_header(const HttpHeaders& headers, std::string_view name);

struct Timeouts {
  std::chrono::milliseconds connect{60000};
  std::chrono::milliseconds read{60000};

  // The same value for connecting and for every wait for data.
  static Timeouts both(std::chrono::milliseconds value) { return {value, value}; }
  static Timeouts seconds(double value);
};

enum class HttpErrorKind {
  connect_timeout,   // connection phase (lookup, TCP, TLS) longer than the connect time-out
  response_timeout,  // connected and sent, but no response byte within the read time-out
  stream_stalled,    // the response began, then no data for longer than the read time-out
  cancelled,         // a stop check or a progress callback asked to end the call
  connect_failed,    // refused, unreachable, or the host name did not resolve
  tls,               // TLS set-up or certificate verification failed
  too_large,         // the body passed the client's size limit
  transport,         // any other failure of the transfer
};

const char* to_string(HttpErrorKind kind);

class HttpError : public std::runtime_error {
 public:
  HttpError(HttpErrorKind kind, const std::string& message)
      : std::runtime_error(message), kind_(kind) {}
  HttpErrorKind kind() const { return kind_; }
  bool is_timeout() const {
    return kind_ == HttpErrorKind::connect_timeout || kind_ == HttpErrorKind::response_timeout ||
           kind_ == HttpErrorKind::stream_stalled;
  }

 private:
  HttpErrorKind kind_;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::optional<std::string> body;
  Timeouts timeouts;
  bool follow_redirects = true;
  // Speak only https, also on every redirect (downloads of code the program will run).
  bool https_only = false;

  // Sets the body to the value's JSON text (ASCII, ", " and ": " separators). Adds no header.
  HttpRequest& json_body(const Json& value);
};

struct HttpResponse {
  long status = 0;
  HttpHeaders headers;  // of the final response
  std::string body;     // empty for streamed and downloaded bodies
  std::string effective_url;

  std::optional<std::string> header(std::string_view name) const {
    return find_header(headers, name);
  }
  bool ok() const { return status > 0 && status < 400; }
  // Throws nlohmann::json::parse_error (what(): the parser's message) on a body that is not JSON.
  Json json() const;
};

// Ends a call at once when set, whichever part of the transfer it is in.
struct StopCheck {
  const common::StopSignal* signal = nullptr;
  std::function<bool()> predicate;

  bool stop_requested() const;
  explicit operator bool() const { return signal != nullptr || static_cast<bool>(predicate); }
};

struct StreamHandlers {
  // Called once the final response's headers are in. Answer true to receive the body as lines,
  // false to have it collected into the returned response's body (an error page, say). Without
  // it, statuses 200-299 stream and every other status is collected.
  std::function<bool(const HttpResponse& head)> on_head;
  // Each line without its line break ("\n" or "\r\n"); a last line without a break is delivered
  // at the end. Answer false to end the call normally (the response is closed).
  std::function<bool(std::string_view line)> on_line;
  StopCheck stop;
};

// (received bytes, total bytes or -1 when the server did not say). Answer false to cancel.
using ProgressFn = std::function<bool(std::int64_t received, std::int64_t total)>;

struct Cookie {
  std::string domain;
  bool include_subdomains = false;
  std::string path;
  bool secure = false;
  bool http_only = false;
  std::int64_t expires = 0;  // seconds since the epoch, 0 for a session cookie
  std::string name;
  std::string value;
};

// The cookies a client takes from responses and sends back, in memory only. One jar may be given
// to several clients; it is safe to use from many threads.
class CookieJar {
 public:
  CookieJar();
  ~CookieJar();
  CookieJar(const CookieJar&) = delete;
  CookieJar& operator=(const CookieJar&) = delete;

  std::vector<Cookie> cookies() const;
  // The value of the first cookie called `name` (on `domain` when given).
  std::optional<std::string> value(std::string_view name,
                                   std::optional<std::string_view> domain = std::nullopt) const;
  // Adds or replaces a cookie (same domain, path and name).
  void add(const Cookie& cookie);
  void clear();

 private:
  friend class HttpClient;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct HttpClientOptions {
  // Shared with other clients when given; otherwise the client has a jar of its own.
  std::shared_ptr<CookieJar> cookies;
  // Test setups only: a CA bundle to trust in place of the platform's store.
  std::optional<std::filesystem::path> ca_file;
  std::string user_agent = "Tarnwick";
  // Bodies held in memory (JSON, error pages) longer than this fail the call.
  std::size_t max_body_bytes = 64u * 1024u * 1024u;
  // Shortens every call's time-outs to at most this (tests of slow peers; never in production).
  std::optional<std::chrono::milliseconds> timeout_cap;
  // What the read time-out and the response time are measured on (nullptr: the steady clock).
  // Tests pass a manual clock, so that how long a busy machine takes between two reads never
  // decides whether a transfer stalled. Must outlive the client.
  const common::Clock* clock = nullptr;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Every call throws HttpError on a transport failure; any status is a response. Calls may run
  // on several threads at once.
  HttpResponse send(const HttpRequest& request, const StopCheck& stop = {});
  HttpResponse stream(const HttpRequest& request, const StreamHandlers& handlers);
  // Writes the body of a successful (below 400) response to `target` chunk by chunk; on any
  // failure or cancel the partial file is removed. Other statuses leave no file and come back
  // with their body collected.
  HttpResponse download(const HttpRequest& request, const std::filesystem::path& target,
                        const ProgressFn& progress = {}, const StopCheck& stop = {});

  CookieJar& cookies() { return *cookies_; }
  std::shared_ptr<CookieJar> shared_cookies() const { return cookies_; }

 private:
  HttpClientOptions options_;
  std::shared_ptr<CookieJar> cookies_;
};

// Scheme, host and port of a URL, for log lines and error texts (no path, query or user info).
std::string url_origin(std::string_view url);

}  // namespace tarnwick::net
