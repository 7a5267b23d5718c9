#include "fakes/wechat_console_fake.hpp"

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

namespace tarnwick::fakes {

namespace {

using Json = nlohmann::json;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct PageRequest {
  std::string path;    // without the query
  std::string cookie;  // the Cookie header
  std::string body;
};

struct PageResponse {
  int status = 200;
  std::string content_type = "text/html; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

using Handler = std::function<PageResponse(const PageRequest&)>;

// One connection: each request answered by the handler, one at a time.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, const Handler& handler)
      : stream_(std::move(socket)), handler_(handler) {}

  void read() {
    request_ = {};
    stream_.expires_after(std::chrono::seconds(30));
    http::async_read(stream_, buffer_, request_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       if (!ec) self->respond();
                     });
  }

 private:
  void respond() {
    PageRequest page;
    const std::string target(request_.target());
    page.path = target.substr(0, target.find('?'));
    page.cookie = std::string(request_[http::field::cookie]);
    page.body = request_.body();
    PageResponse answer = handler_(page);
    auto response = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(answer.status), request_.version());
    response->keep_alive(request_.keep_alive());
    response->set(http::field::server, "fake-wechat-console");
    response->set(http::field::cache_control, "no-store");
    response->set(http::field::content_type, answer.content_type);
    for (const auto& [name, value] : answer.headers) response->insert(name, value);
    response->body() = std::move(answer.body);
    response->prepare_payload();
    http::async_write(stream_, *response,
                      [self = shared_from_this(), response](beast::error_code ec, std::size_t) {
                        if (!ec && response->keep_alive()) self->read();
                      });
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
  const Handler& handler_;
};

constexpr const char* kApiPath = "/cgi-bin/mmfinderassistant-bin/live/msg";

std::string page(const std::string& title, const std::string& body) {
  return "<!DOCTYPE html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><title>" + title +
         "</title></head><body>" + body + "</body></html>";
}

bool logged_in(const PageRequest& request) {
  return request.cookie.find("wx_session=1") != std::string::npos;
}

PageResponse redirect(const std::string& to) {
  PageResponse r;
  r.status = 302;
  r.content_type = "text/plain";
  r.headers = {{"Location", to}};
  return r;
}

PageResponse html(std::string body) {
  PageResponse r;
  r.body = std::move(body);
  return r;
}

// The console page's own script: it asks the comment API for news, alternating fetch and
// XMLHttpRequest as the console's code does, and shows what comes. Each poll is numbered in its
// body, and the number of polls sent so far is readable by tests (window.__console_polls).
std::string live_build_script(long long interval_ms) {
  return R"JS(<script>
(function () {
  var list = document.getElementById('comments');
  var polls = 0;
  function show(body) {
    var messages = body && body.data && body.data.msgList || [];
    messages.forEach(function (m) {
      if (m.type !== 1) return;
      var item = document.createElement('li');
      item.textContent = m.nickname + '：' + m.content;
      list.appendChild(item);
    });
  }
  function poll() {
    polls++;
    window.__console_polls = polls;
    var body = JSON.stringify({objectId: 'fake-live', polls: polls});
    if (polls % 2) {
      fetch(')JS" +
         std::string(kApiPath) + R"JS(', {method: 'POST', body: body})
        .then(function (r) { return r.json(); }).then(show, function () {});
    } else {
      var xhr = new XMLHttpRequest();
      xhr.open('POST', ')JS" +
         std::string(kApiPath) + R"JS(');
      xhr.onload = function () { try { show(JSON.parse(xhr.responseText)); } catch (e) {} };
      xhr.send(body);
    }
  }
  setInterval(poll, )JS" +
         std::to_string(interval_ms) + R"JS();
})();
</script>)JS";
}

}  // namespace

struct WechatConsoleFake::Impl {
  WechatConsoleOptions options;
  std::mutex mutex;
  WechatConsoleOptions::Login login;
  bool in_iframe = false;
  // Each with the first page poll (by the number in its body) that may bring it.
  std::vector<std::pair<WechatComment, long long>> queued;
  std::atomic<std::size_t> polls{0};
  std::atomic<std::size_t> entries{0};
  std::mt19937 rng{20250307};
  long long next_id = 1;

  asio::io_context io;
  tcp::acceptor acceptor{io};
  Handler handler;
  std::thread thread;
  int port = 0;

  void accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec) return;
      std::make_shared<Session>(std::move(socket), handler)->read();
      accept();
    });
  }

  PageResponse answer(const PageRequest& request) {
    std::lock_guard<std::mutex> lock(mutex);
    const std::string& path = request.path;
    if (path == "/" || path == "/platform") return redirect("/platform/live/home");
    if (path == "/platform/login") {
      return html(page("视频号助手",
                       "<div class=\"qrcode\"><p>微信扫码登录</p>"
                       "<button id=\"scan\">扫码</button></div><script>"
                       "document.getElementById('scan').onclick = function () {"
                       " document.cookie = 'wx_session=1; path=/';"
                       " location.href = '/platform/live/home'; };</script>"));
    }
    if (path == "/platform/live/home") {
      if (!logged_in(request) && login == WechatConsoleOptions::Login::needs_login) {
        return redirect("/platform/login?from=live");
      }
      if (!logged_in(request) && login == WechatConsoleOptions::Login::expired) {
        return html(page("视频号助手",
                         "<p>登录已过期</p><button id=\"relogin\""
                         " onclick=\"location.href='/platform/login'\">重新登录</button>"));
      }
      const std::string entry = in_iframe ? "<iframe src=\"/platform/live/entry\"></iframe>"
                                          : "<div class=\"card\"><p>直播中</p>"
                                            "<button class=\"enter\">进入直播间</button></div>";
      return html(page("视频号助手 - 直播",
                       "<h1>直播管理</h1>" + entry +
                           "<script>document.querySelectorAll('button.enter').forEach("
                           "function (b) { b.onclick = function () {"
                           " location.href = '/platform/live/liveBuild'; }; });</script>"));
    }
    if (path == "/platform/live/entry") {
      return html(page("入口",
                       "<a role=\"button\" href=\"#\" id=\"enter\">进入直播间</a><script>"
                       "document.getElementById('enter').onclick = function (e) {"
                       " e.preventDefault();"
                       " top.location.href = '/platform/live/liveBuild'; };</script>"));
    }
    if (path == "/platform/live/liveBuild") {
      ++entries;
      return html(page("直播控制台", "<h1>直播控制台</h1><ul id=\"comments\"></ul>" +
                                         live_build_script(options.poll_interval.count())));
    }
    if (path == kApiPath) {
      ++polls;
      if (options.lively && rng() % 2 == 0) {
        static const char* const kNames[] = {"小鱼儿", "晴天的风", "Mia", "考研党小王"};
        static const char* const kLines[] = {"老师好", "怎么报名呀", "有回放吗？", "讲得真清楚"};
        WechatComment c;
        c.nickname = kNames[rng() % 4];
        c.username = "wxid_fake" + std::to_string(rng() % 4);
        c.head_url = "https://wx.qlogo.example/" + c.username;
        c.content = kLines[rng() % 4];
        c.client_msg_id = "fake-" + std::to_string(next_id++);
        queued.emplace_back(std::move(c), 0);
      }
      long long poll_number = 0;
      try {
        poll_number = Json::parse(request.body).value("polls", 0LL);
      } catch (const std::exception&) {
      }
      Json list = Json::array();
      std::vector<std::pair<WechatComment, long long>> later;
      for (auto& [c, first_poll] : queued) {
        if (poll_number < first_poll) {
          later.emplace_back(std::move(c), first_poll);
          continue;
        }
        list.push_back({{"type", c.type},
                        {"nickname", c.nickname},
                        {"username", c.username},
                        {"headUrl", c.head_url},
                        {"content", c.content},
                        {"clientMsgId", c.client_msg_id},
                        {"seq", next_id}});
      }
      queued = std::move(later);
      PageResponse r;
      r.content_type = "application/json";
      r.body = Json{{"errCode", 0}, {"data", {{"msgList", list}, {"liveCookies", "fake"}}}}.dump();
      return r;
    }
    PageResponse missing;
    missing.status = 404;
    missing.content_type = "text/plain";
    missing.body = "not found";
    return missing;
  }
};

WechatConsoleFake::WechatConsoleFake(WechatConsoleOptions options)
    : impl_(std::make_shared<Impl>()) {
  impl_->options = options;
  impl_->login = options.login;
  impl_->in_iframe = options.button_in_iframe;
  Impl* impl = impl_.get();
  impl->handler = [impl](const PageRequest& request) { return impl->answer(request); };
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"),
                               static_cast<unsigned short>(options.port));
  impl->acceptor.open(endpoint.protocol());
  impl->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl->acceptor.bind(endpoint);
  impl->acceptor.listen();
  impl->port = impl->acceptor.local_endpoint().port();
  impl->accept();
  impl->thread = std::thread([impl] { impl->io.run(); });
}

WechatConsoleFake::~WechatConsoleFake() {
  asio::post(impl_->io, [impl = impl_.get()] {
    beast::error_code ignored;
    impl->acceptor.close(ignored);
    impl->io.stop();
  });
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string WechatConsoleFake::origin() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}

void WechatConsoleFake::set_login(WechatConsoleOptions::Login login) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->login = login;
}

void WechatConsoleFake::set_button_in_iframe(bool in_iframe) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->in_iframe = in_iframe;
}

void WechatConsoleFake::queue_comments(std::vector<WechatComment> comments,
                                       std::size_t first_poll) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  for (auto& c : comments) {
    impl_->queued.emplace_back(std::move(c), static_cast<long long>(first_poll));
  }
}

std::size_t WechatConsoleFake::api_polls() const { return impl_->polls; }
std::size_t WechatConsoleFake::entries() const { return impl_->entries; }

}  // namespace tarnwick::fakes
