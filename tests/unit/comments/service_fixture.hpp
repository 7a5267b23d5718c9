// A comment service with everything outside it replaced: back-end requests are captured and
// answered here, rooms are looked up in a table, direct clients are stand-ins the test steers,
// and time moves only when the test moves it.
#pragma once

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "backend/auth_service.hpp"
#include "backend/backend_client.hpp"
#include "backend/session_service.hpp"
#include "comments/danmaku_service.hpp"
#include "common/tasks.hpp"
#include "support/wait.hpp"

namespace tarnwick::comments::testing {

using namespace std::chrono_literals;
using net::HttpRequest;
using net::HttpResponse;
using tarnwick::testing::wait_until;

inline constexpr const char* kServer = "http://127.0.0.1:9/api";
inline constexpr const char* kRoomA = "7318000000000000001";
inline constexpr const char* kRoomB = "7318000000000000002";
inline constexpr const char* kUrlA = "https://live.douyin.com/100001";
inline constexpr const char* kUrlB = "https://live.douyin.com/100002";

struct Event {
  std::string type;
  Json data;
};

// What one stand-in client was given and what was done to it.
struct FakeClientState {
  std::string room_id;
  Cookies cookies;
  CommentSink sink;
  DouyinDanmakuClient::Signer signer;
  std::atomic<bool> running{false};
  std::atomic<int> starts{0};
  std::atomic<int> stops{0};
};

class FakeClient : public DirectClient {
 public:
  explicit FakeClient(std::shared_ptr<FakeClientState> state) : state_(std::move(state)) {}
  void start() override {
    ++state_->starts;
    state_->running = true;
  }
  void stop() override {
    ++state_->stops;
    state_->running = false;
  }
  bool is_running() const override { return state_->running; }
  std::string room_id() const override { return state_->room_id; }

 private:
  std::shared_ptr<FakeClientState> state_;
};

class FakeWindowService : public DanmakuWindow {
 public:
  bool danmaku_window_visible() const override { return visible; }
  std::shared_ptr<ui::Window> danmaku_window() const override { return window; }
  std::string danmaku_window_state() const override { return state; }
  bool safe_eval(const std::string& script) override {
    std::lock_guard<std::mutex> lock(mutex);
    scripts.push_back(script);
    return visible;
  }
  void update_status(bool connected, const std::string& text) override {
    std::lock_guard<std::mutex> lock(mutex);
    statuses.emplace_back(connected, text);
  }

  std::atomic<bool> visible{false};
  std::shared_ptr<ui::Window> window;
  std::string state = "not_created";
  std::mutex mutex;
  std::vector<std::string> scripts;
  std::vector<std::pair<bool, std::string>> statuses;
};

class FakeMonitor : public DouyinMonitor {
 public:
  bool douyin_monitor_running() const override { return running; }
  std::optional<std::string> pending_room_url() const override { return pending; }
  Json start_with_room(const std::string& room_url) override {
    if (on_start) on_start();
    started.push_back(room_url);
    running = true;
    pending = room_url;
    return Json{{"success", true}, {"message", "抖音页面已在后台加载"}};
  }
  Json stop_douyin_monitor() override {
    ++stops;
    running = false;
    return Json{{"success", true}, {"message", "抖音弹幕监听已停止"}};
  }

  std::atomic<bool> running{false};
  std::optional<std::string> pending;
  std::vector<std::string> started;
  int stops = 0;
  std::function<void()> on_start;
};

// Sees the deadline of every wait, so a test knows when the save timer is set to fire.
class DeadlineClock : public common::Clock {
 public:
  time_point now() const override { return manual.now(); }
  std::chrono::system_clock::time_point system_now() const override { return manual.system_now(); }
  bool wait_for(const common::StopSignal& stop, duration d) const override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      deadlines.push_back(manual.now() + d);
    }
    return manual.wait_for(stop, d);
  }
  bool has_deadline(time_point t) const {
    std::lock_guard<std::mutex> lock(mutex);
    return std::find(deadlines.begin(), deadlines.end(), t) != deadlines.end();
  }

  common::ManualClock manual;
  mutable std::mutex mutex;
  mutable std::vector<time_point> deadlines;
};

class ServiceTest : public ::testing::Test {
 protected:
  using Responder = std::function<HttpResponse(const HttpRequest&)>;

  ServiceTest() {
    // Logged in without a token hand-over, whose follow-up calls would show in the requests.
    backend_->set_token("test-token");
    rooms_[kUrlA] = RoomInfo{"100001", kRoomA, {{"ttwid", "abc"}}};
    rooms_[kUrlB] = RoomInfo{"100002", kRoomB, {}};
  }

  DanmakuServiceOptions options() {
    DanmakuServiceOptions o;
    o.site = LiveSiteConfig{};
    o.clock = clock_in_use_;
    o.broadcast_text = broadcast_text_;
    o.fetch_room = [this](const std::string& url) -> std::optional<RoomInfo> {
      auto it = rooms_.find(url);
      if (it == rooms_.end()) return std::nullopt;
      return it->second;
    };
    o.make_client = [this](const RoomInfo& room, CommentSink sink,
                           DouyinDanmakuClient::Signer signer) -> std::unique_ptr<DirectClient> {
      auto state = std::make_shared<FakeClientState>();
      state->room_id = room.room_id;
      state->cookies = room.cookies;
      state->sink = std::move(sink);
      state->signer = std::move(signer);
      std::lock_guard<std::mutex> lock(mutex_);
      clients_.push_back(state);
      return std::make_unique<FakeClient>(state);
    };
    return o;
  }

  // Every back-end request of the service ends here.
  HttpResponse answer(const HttpRequest& request) {
    Responder responder;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(request);
      responder = responder_;
    }
    if (responder) return responder(request);
    HttpResponse response;
    response.status = 200;
    response.body = R"({"code": 200, "message": "success", "data": {}})";
    return response;
  }

  DanmakuService& service() {
    if (!service_) {
      service_ = std::make_unique<DanmakuService>(
          [this](const std::string& type, const Json& data) {
            std::lock_guard<std::mutex> lock(mutex_);
            events_.push_back({type, data});
          },
          *backend_, sessions_, options());
    }
    return *service_;
  }

  std::vector<Event> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  std::vector<std::string> event_types() {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e.type);
    return out;
  }
  void clear_events() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
  }
  std::vector<HttpRequest> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  std::vector<HttpRequest> requests_to(const std::string& method, const std::string& path) {
    std::vector<HttpRequest> out;
    for (const auto& r : requests()) {
      if (r.method == method && r.url == std::string(kServer) + path) out.push_back(r);
    }
    return out;
  }
  void clear_requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.clear();
  }
  void respond(Responder responder) {
    std::lock_guard<std::mutex> lock(mutex_);
    responder_ = std::move(responder);
  }
  std::vector<std::shared_ptr<FakeClientState>> clients() {
    std::lock_guard<std::mutex> lock(mutex_);
    return clients_;
  }
  // The saved batches' bodies, in the order they were sent.
  std::vector<Json> batches() {
    std::vector<Json> out;
    for (const auto& r : requests_to("POST", "/danmaku/messages")) {
      out.push_back(Json::parse(r.body.value_or("null")));
    }
    return out;
  }

  static CommentRecord record(std::string id, std::string user_id, std::string username,
                              std::string content = "你好") {
    CommentRecord r;
    r.id = std::move(id);
    r.user_id = std::move(user_id);
    r.user_short_id = "12345";
    r.username = std::move(username);
    r.secUid = "MS4wLjAB";
    r.avatarThumb = {"https://p3.example/a.jpeg"};
    r.content = std::move(content);
    r.timestamp = 1741338301000;
    r.platform = "douyin";
    return r;
  }

  common::ManualClock clock_;
  DeadlineClock deadline_clock_;
  // The service's clock; a test may put another in place before the service is made.
  const common::Clock* clock_in_use_ = &clock_;
  // Where `danmaku_message` texts go; a test may set it before the service is made (when empty,
  // they arrive with the other events as JSON values).
  EventTextFn broadcast_text_;
  std::shared_ptr<backend::BackendClient> backend_ = std::make_shared<backend::BackendClient>(
      kServer,
      backend::BackendClientOptions{nullptr, [this](const HttpRequest& r) { return answer(r); },
                                    "0a:1b:2c:3d:4e:5f"});
  backend::AuthService auth_{backend_};
  backend::SessionService sessions_{auth_.shared_backend()};
  std::map<std::string, RoomInfo> rooms_;

 private:
  std::mutex mutex_;
  std::vector<Event> events_;
  std::vector<HttpRequest> requests_;
  Responder responder_;
  std::vector<std::shared_ptr<FakeClientState>> clients_;
  std::unique_ptr<DanmakuService> service_;
};

}  // namespace tarnwick::comments::testing
