#include "net/http_client.hpp"

#include <curl/curl.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <exception>
#include <mutex>
#include <system_error>

#include <spdlog/spdlog.h>

#include "common/json_text.hpp"
#include "common/tasks.hpp"
#include "platform/os.hpp"

namespace tarnwick::net {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long one wait inside a transfer may last before the stop check and the read time-out are
// looked at again: the bound on how late a stop is noticed while nothing arrives.
constexpr milliseconds kPollSlice{20};

void ensure_global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Scheme, host and path, without user info, query or fragment: what a log line may show.
std::string url_for_log(std::string_view url) {
  std::string origin = url_origin(url);
  auto scheme_end = url.find("://");
  std::string_view rest = scheme_end == std::string_view::npos ? url : url.substr(scheme_end + 3);
  auto path_start = rest.find('/');
  if (path_start == std::string_view::npos) return origin;
  std::string_view path = rest.substr(path_start);
  auto cut = path.find_first_of("?#");
  if (cut != std::string_view::npos) path = path.substr(0, cut);
  return origin + std::string(path);
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

enum class Mode { memory, lines, file };

// Everything one transfer's callbacks share. Callbacks never let an exception cross curl's C
// frames: they record it and abort the transfer.
struct Transfer {
  Mode mode = Mode::memory;
  const HttpRequest* request = nullptr;
  const StopCheck* stop = nullptr;
  const StreamHandlers* handlers = nullptr;
  const ProgressFn* progress = nullptr;
  std::filesystem::path target;
  std::size_t max_body = 0;
  CURL* easy = nullptr;

  HttpResponse response;
  bool head_done = false;
  bool any_response_byte = false;
  bool deliver_lines = false;
  bool to_file = false;
  std::FILE* file = nullptr;
  std::int64_t received = 0;
  std::string pending_line;
  const common::Clock* clock = &common::real_clock();
  Clock::time_point last_activity = clock->now();
  curl_off_t last_uploaded = 0;

  std::optional<HttpError> failure;
  std::exception_ptr callback_error;
  bool ended_by_caller = false;

  void touch() { last_activity = clock->now(); }

  bool stop_requested() const { return stop != nullptr && stop->stop_requested(); }

  void fail(HttpErrorKind kind, std::string message) {
    if (!failure && !callback_error) failure.emplace(kind, std::move(message));
  }

  bool aborted() const { return failure.has_value() || callback_error || ended_by_caller; }

  bool append_body(const char* data, std::size_t size) {
    if (response.body.size() + size > max_body) {
      fail(HttpErrorKind::too_large,
           "response body larger than " + std::to_string(max_body) + " bytes");
      return false;
    }
    response.body.append(data, size);
    return true;
  }

  bool deliver_line(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (stop_requested()) {
      fail(HttpErrorKind::cancelled, "cancelled");
      return false;
    }
    if (!handlers->on_line(line)) {
      ended_by_caller = true;
      return false;
    }
    return true;
  }

  bool feed_lines(const char* data, std::size_t size) {
    std::string_view chunk(data, size);
    while (!chunk.empty()) {
      auto nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        if (pending_line.size() + chunk.size() > max_body) {
          fail(HttpErrorKind::too_large, "line longer than " + std::to_string(max_body) + " bytes");
          return false;
        }
        pending_line.append(chunk);
        return true;
      }
      bool go_on;
      if (pending_line.empty()) {
        go_on = deliver_line(chunk.substr(0, nl));
      } else {
        pending_line.append(chunk.substr(0, nl));
        std::string line = std::move(pending_line);
        pending_line.clear();
        go_on = deliver_line(line);
      }
      if (!go_on) return false;
      chunk.remove_prefix(nl + 1);
    }
    return true;
  }

  void head_complete(long status) {
    response.status = status;
    head_done = true;
    if (mode == Mode::lines) {
      deliver_lines =
          handlers->on_head ? handlers->on_head(response) : (status >= 200 && status < 300);
    } else if (mode == Mode::file) {
      to_file = status < 400;
      if (to_file) {
        file = std::fopen(target.string().c_str(), "wb");
        if (file == nullptr) {
          fail(HttpErrorKind::transport,
               "cannot write " + target.string() + ": " +
                   std::error_code(errno, std::generic_category()).message());
        }
      }
    }
  }
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t total = size * count;
  t->touch();
  t->any_response_byte = true;
  try {
    std::string_view line = trim(std::string_view(data, total));
    if (line.rfind("HTTP/", 0) == 0) {
      // A new header block: an interim (100) or redirect response came before it.
      t->response.headers.clear();
      return total;
    }
    if (line.empty()) {
      long status = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
      if (status >= 100 && status < 200) return total;
      if (t->request->follow_redirects && status >= 300 && status < 400 &&
          find_header(t->response.headers, "Location")) {
        return total;
      }
      t->head_complete(status);
      return t->aborted() ? 0 : total;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      t->response.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                       std::string(trim(line.substr(colon + 1))));
    }
  } catch (...) {
    t->callback_error = std::current_exception();
    return 0;
  }
  return total;
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t total = size * count;
  t->touch();
  t->any_response_byte = true;
  // The body of a response that another one replaces (a followed redirect).
  if (!t->head_done) return total;
  if (t->stop_requested()) {
    t->fail(HttpErrorKind::cancelled, "cancelled");
    return CURL_WRITEFUNC_ERROR;
  }
  try {
    bool go_on = true;
    switch (t->mode) {
      case Mode::memory:
        go_on = t->append_body(data, total);
        break;
      case Mode::lines:
        go_on = t->deliver_lines ? t->feed_lines(data, total) : t->append_body(data, total);
        break;
      case Mode::file:
        if (!t->to_file) {
          go_on = t->append_body(data, total);
          break;
        }
        if (std::fwrite(data, 1, total, t->file) != total) {
          t->fail(HttpErrorKind::transport, "cannot write " + t->target.string());
          return CURL_WRITEFUNC_ERROR;
        }
        t->received += static_cast<std::int64_t>(total);
        if (t->progress != nullptr && *t->progress) {
          curl_off_t length = -1;
          curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
          if (!(*t->progress)(t->received, static_cast<std::int64_t>(length))) {
            t->fail(HttpErrorKind::cancelled, "cancelled");
            go_on = false;
          }
        }
        break;
    }
    return go_on ? total : CURL_WRITEFUNC_ERROR;
  } catch (...) {
    t->callback_error = std::current_exception();
    return CURL_WRITEFUNC_ERROR;
  }
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded) {
  auto* t = static_cast<Transfer*>(user);
  if (uploaded != t->last_uploaded) {
    t->last_uploaded = uploaded;
    t->touch();
  }
  if (t->stop_requested()) {
    t->fail(HttpErrorKind::cancelled, "cancelled");
    return 1;
  }
  return t->aborted() ? 1 : 0;
}

HttpErrorKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      // Only the connect time-out is given to curl; the read time-out is watched here.
      return HttpErrorKind::connect_timeout;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return HttpErrorKind::connect_failed;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return HttpErrorKind::tls;
    default:
      return HttpErrorKind::transport;
  }
}

void apply_method(CURL* easy, const HttpRequest& request) {
  const std::string& m = request.method;
  if (m == "GET" && !request.body) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    return;
  }
  if (m == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    return;
  }
  // The request outlives the transfer, so curl may read the body where it lies.
  static const std::string kEmpty;
  const std::string& fields = request.body ? *request.body : kEmpty;
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(fields.size()));
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, fields.c_str());
  if (m != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, m.c_str());
}

SlistPtr build_headers(const HttpRequest& request) {
  curl_slist* list = nullptr;
  bool has_expect = false;
  for (const auto& [name, value] : request.headers) {
    if (iequals(name, "Expect")) has_expect = true;
    // "Name;" is curl's way of sending a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    list = curl_slist_append(list, line.c_str());
  }
  // Bodies go out at once, as other HTTP clients send them, without waiting for 100 Continue.
  if (!has_expect) list = curl_slist_append(list, "Expect:");
  return SlistPtr(list);
}

HttpResponse run(Transfer& t, const HttpClientOptions& options, CURLSH* share) {
  ensure_global_init();
  HttpRequest capped;
  if (options.timeout_cap) {
    capped = *t.request;
    capped.timeouts.connect = std::min(capped.timeouts.connect, *options.timeout_cap);
    capped.timeouts.read = std::min(capped.timeouts.read, *options.timeout_cap);
    t.request = &capped;
  }
  const HttpRequest& request = *t.request;
  if (options.clock != nullptr) t.clock = options.clock;
  const common::Clock& clock = *t.clock;
  t.last_activity = clock.now();
  EasyPtr easy(curl_easy_init());
  if (!easy) throw HttpError(HttpErrorKind::transport, "cannot start an HTTP transfer");
  t.easy = easy.get();

  std::array<char, CURL_ERROR_SIZE> errbuf{};
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf.data());
  const char* protocols = request.https_only ? "https" : "http,https";
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(
      e, CURLOPT_CONNECTTIMEOUT_MS,
      static_cast<long>(std::max<milliseconds::rep>(1, request.timeouts.connect.count())));
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(e, CURLOPT_USERAGENT, options.user_agent.c_str());
  if (options.ca_file) {
    curl_easy_setopt(e, CURLOPT_CAINFO, options.ca_file->string().c_str());
  } else if (platform::build_os() == platform::Os::windows) {
    // The Windows build's curl carries no CA bundle: its trust is the system's certificate store
    // (with OpenSSL, which checks the host name; Schannel under Wine did not).
    curl_easy_setopt(e, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
  }
  curl_easy_setopt(e, CURLOPT_SHARE, share);
  // An empty file name turns the cookie engine on without reading any file.
  curl_easy_setopt(e, CURLOPT_COOKIEFILE, "");
  apply_method(e, request);
  SlistPtr headers = build_headers(request);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);

  CURLM* multi = curl_multi_init();
  if (multi == nullptr) throw HttpError(HttpErrorKind::transport, "cannot start an HTTP transfer");
  curl_multi_add_handle(multi, e);

  const auto started = clock.now();
  const auto read_timeout = request.timeouts.read;
  // Backstop for a connection whose set-up could not be observed: never wait past both bounds.
  const auto overall_setup_bound = request.timeouts.connect + request.timeouts.read;
  bool connected = false;
  CURLcode result = CURLE_OK;
  bool finished = false;
  const std::string where = url_for_log(request.url);

  while (true) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      t.fail(HttpErrorKind::transport, curl_multi_strerror(mc));
      break;
    }
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE) result = msg->data.result;
      }
      finished = true;
      break;
    }
    if (t.aborted()) break;
    if (t.stop_requested()) {
      t.fail(HttpErrorKind::cancelled, "cancelled");
      break;
    }
    const auto now = clock.now();
    if (!connected) {
      curl_off_t pretransfer = 0;
      curl_easy_getinfo(e, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
      if (pretransfer > 0 || t.any_response_byte || t.last_uploaded > 0) {
        connected = true;
        // The read time-out counts from the set-up, unless data has come since: then from that.
        if (!t.any_response_byte && t.last_activity < now) t.last_activity = now;
      } else if (now - started > overall_setup_bound) {
        t.fail(HttpErrorKind::response_timeout, "no response within " +
                                                    std::to_string(read_timeout.count()) +
                                                    " ms: " + url_origin(request.url));
        break;
      }
    }
    if (connected && now - t.last_activity > read_timeout) {
      if (t.any_response_byte) {
        t.fail(HttpErrorKind::stream_stalled, "no data for " +
                                                  std::to_string(read_timeout.count()) +
                                                  " ms: " + url_origin(request.url));
      } else {
        t.fail(HttpErrorKind::response_timeout, "no response within " +
                                                    std::to_string(read_timeout.count()) +
                                                    " ms: " + url_origin(request.url));
      }
      break;
    }
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(kPollSlice.count()), nullptr);
  }

  if (finished && result == CURLE_OK && !t.aborted() && t.mode == Mode::lines && t.deliver_lines &&
      !t.pending_line.empty()) {
    std::string last = std::move(t.pending_line);
    t.pending_line.clear();
    try {
      t.deliver_line(last);
    } catch (...) {
      t.callback_error = std::current_exception();
    }
  }
  if (!t.head_done) {
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    t.response.status = status;
  }
  const char* effective = nullptr;
  curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &effective);
  if (effective != nullptr) t.response.effective_url = effective;

  curl_multi_remove_handle(multi, e);
  curl_multi_cleanup(multi);
  easy.reset();

  const auto elapsed = std::chrono::duration_cast<milliseconds>(clock.now() - started).count();
  if (t.callback_error) std::rethrow_exception(t.callback_error);
  if (t.failure) {
    spdlog::debug("HTTP {} {} 中断 ({}): {} ms", request.method, where,
                  to_string(t.failure->kind()), elapsed);
    throw *t.failure;
  }
  if (!t.ended_by_caller && result != CURLE_OK) {
    std::string detail =
        errbuf[0] != '\0' ? std::string(errbuf.data()) : curl_easy_strerror(result);
    HttpErrorKind kind = kind_of(result);
    spdlog::debug("HTTP {} {} 失败 ({}): {} ms", request.method, where, to_string(kind), elapsed);
    throw HttpError(kind, detail);
  }
  spdlog::debug("HTTP {} {} → {} ({} ms)", request.method, where, t.response.status, elapsed);
  return std::move(t.response);
}

}  // namespace

// ---- small pieces ----

std::optional<std::string> find_header(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

Timeouts Timeouts::seconds(double value) {
  auto ms = milliseconds(static_cast<milliseconds::rep>(value * 1000.0));
  return both(ms);
}

const char* to_string(HttpErrorKind kind) {
  switch (kind) {
    case HttpErrorKind::connect_timeout:
      return "connect_timeout";
    case HttpErrorKind::response_timeout:
      return "response_timeout";
    case HttpErrorKind::stream_stalled:
      return "stream_stalled";
    case HttpErrorKind::cancelled:
      return "cancelled";
    case HttpErrorKind::connect_failed:
      return "connect_failed";
    case HttpErrorKind::tls:
      return "tls";
    case HttpErrorKind::too_large:
      return "too_large";
    case HttpErrorKind::transport:
      return "transport";
  }
  return "transport";
}

HttpRequest& HttpRequest::json_body(const Json& value) {
  body = common::json_text(value, true);
  return *this;
}

Json HttpResponse::json() const { return Json::parse(body); }

bool StopCheck::stop_requested() const {
  if (signal != nullptr && signal->is_set()) return true;
  return predicate && predicate();
}

std::string url_origin(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string();
  std::string_view rest = url.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  auto at = rest.rfind('@');
  if (at != std::string_view::npos) rest = rest.substr(at + 1);
  return std::string(url.substr(0, scheme_end)) + "://" + std::string(rest);
}

// ---- cookies ----

struct CookieJar::Impl {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }

  // A handle bound to the jar, for reading and changing the cookies outside a transfer.
  EasyPtr handle() const {
    ensure_global_init();
    EasyPtr easy(curl_easy_init());
    if (!easy) throw std::runtime_error("cannot open the cookie store");
    curl_easy_setopt(easy.get(), CURLOPT_SHARE, share);
    return easy;
  }
};

CookieJar::CookieJar() : impl_(std::make_unique<Impl>()) {
  ensure_global_init();
  impl_->share = curl_share_init();
  if (impl_->share == nullptr) throw std::runtime_error("cannot create a cookie store");
  curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
  curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
  curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
}

CookieJar::~CookieJar() { curl_share_cleanup(impl_->share); }

std::vector<Cookie> CookieJar::cookies() const {
  EasyPtr easy = impl_->handle();
  curl_slist* raw = nullptr;
  curl_easy_getinfo(easy.get(), CURLINFO_COOKIELIST, &raw);
  SlistPtr list(raw);
  std::vector<Cookie> out;
  for (curl_slist* item = list.get(); item != nullptr; item = item->next) {
    // Netscape cookie-file fields, tab-separated.
    std::vector<std::string> fields;
    std::string_view line(item->data);
    std::size_t pos = 0;
    while (fields.size() < 6) {
      auto tab = line.find('\t', pos);
      if (tab == std::string_view::npos) break;
      fields.emplace_back(line.substr(pos, tab - pos));
      pos = tab + 1;
    }
    if (fields.size() < 6) continue;
    Cookie c;
    c.domain = fields[0];
    static constexpr std::string_view kHttpOnly = "#HttpOnly_";
    if (c.domain.rfind(kHttpOnly, 0) == 0) {
      c.http_only = true;
      c.domain = c.domain.substr(kHttpOnly.size());
    }
    c.include_subdomains = fields[1] == "TRUE";
    c.path = fields[2];
    c.secure = fields[3] == "TRUE";
    c.expires = std::strtoll(fields[4].c_str(), nullptr, 10);
    c.name = fields[5];
    c.value = std::string(line.substr(pos));
    out.push_back(std::move(c));
  }
  return out;
}

std::optional<std::string> CookieJar::value(std::string_view name,
                                            std::optional<std::string_view> domain) const {
  for (const auto& c : cookies()) {
    if (c.name != name) continue;
    if (domain) {
      std::string_view d = c.domain;
      if (!d.empty() && d.front() == '.') d.remove_prefix(1);
      std::string_view want = *domain;
      if (!want.empty() && want.front() == '.') want.remove_prefix(1);
      if (!iequals(d, want)) continue;
    }
    return c.value;
  }
  return std::nullopt;
}

void CookieJar::add(const Cookie& c) {
  std::string line = (c.http_only ? "#HttpOnly_" : "") + c.domain + "\t" +
                     (c.include_subdomains ? "TRUE" : "FALSE") + "\t" +
                     (c.path.empty() ? "/" : c.path) + "\t" + (c.secure ? "TRUE" : "FALSE") + "\t" +
                     std::to_string(c.expires) + "\t" + c.name + "\t" + c.value;
  EasyPtr easy = impl_->handle();
  curl_easy_setopt(easy.get(), CURLOPT_COOKIELIST, line.c_str());
}

void CookieJar::clear() {
  EasyPtr easy = impl_->handle();
  curl_easy_setopt(easy.get(), CURLOPT_COOKIELIST, "ALL");
}

// ---- client ----

HttpClient::HttpClient(HttpClientOptions options)
    : options_(std::move(options)),
      cookies_(options_.cookies ? options_.cookies : std::make_shared<CookieJar>()) {}

HttpClient::~HttpClient() = default;

HttpResponse HttpClient::send(const HttpRequest& request, const StopCheck& stop) {
  Transfer t;
  t.mode = Mode::memory;
  t.request = &request;
  t.stop = &stop;
  t.max_body = options_.max_body_bytes;
  return run(t, options_, cookies_->impl_->share);
}

HttpResponse HttpClient::stream(const HttpRequest& request, const StreamHandlers& handlers) {
  if (!handlers.on_line) throw std::invalid_argument("stream needs a line handler");
  Transfer t;
  t.mode = Mode::lines;
  t.request = &request;
  t.stop = &handlers.stop;
  t.handlers = &handlers;
  t.max_body = options_.max_body_bytes;
  return run(t, options_, cookies_->impl_->share);
}

HttpResponse HttpClient::download(const HttpRequest& request, const std::filesystem::path& target,
                                  const ProgressFn& progress, const StopCheck& stop) {
  Transfer t;
  t.mode = Mode::file;
  t.request = &request;
  t.stop = &stop;
  t.progress = &progress;
  t.target = target;
  t.max_body = options_.max_body_bytes;
  auto discard_partial = [&] {
    if (t.file != nullptr) {
      std::fclose(t.file);
      t.file = nullptr;
      std::error_code ec;
      std::filesystem::remove(target, ec);
    }
  };
  try {
    HttpResponse response = run(t, options_, cookies_->impl_->share);
    if (t.file != nullptr) {
      const bool closed = std::fclose(t.file) == 0;
      t.file = nullptr;
      if (!closed) {
        std::error_code ec;
        std::filesystem::remove(target, ec);
        throw HttpError(HttpErrorKind::transport, "cannot write " + target.string());
      }
    } else if (t.to_file) {
      // A successful answer without a body still leaves the (empty) file it names.
      std::FILE* f = std::fopen(target.string().c_str(), "wb");
      if (f == nullptr)
        throw HttpError(HttpErrorKind::transport, "cannot write " + target.string());
      std::fclose(f);
    }
    return response;
  } catch (...) {
    discard_partial();
    throw;
  }
}

}  // namespace tarnwick::net
