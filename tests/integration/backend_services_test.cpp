// Authentication, broadcast sessions and viewers against the back-end stand-in on loopback.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "app/settings.hpp"
#include "backend/auth_service.hpp"
#include "backend/session_service.hpp"
#include "fakes/backend_server.hpp"
#include "platform/clock.hpp"
#include "support/log_capture.hpp"
#include "support/wait.hpp"

namespace tarnwick::backend {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kDevice = "0a:1b:2c:3d:4e:5f";

struct Events {
  std::mutex mutex;
  std::vector<std::pair<std::string, Json>> list;

  BroadcastFn sink() {
    return [this](const std::string& type, const Json& data) {
      std::lock_guard<std::mutex> lock(mutex);
      list.emplace_back(type, data);
    };
  }
  std::vector<std::pair<std::string, Json>> all() {
    std::lock_guard<std::mutex> lock(mutex);
    return list;
  }
};

Json body_of(const fakes::RecordedRequest& r) { return Json::parse(r.body); }

std::vector<std::string> methods_and_paths(const std::vector<fakes::RecordedRequest>& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests) out.push_back(r.method + " " + r.path);
  return out;
}

class BackendServices : public ::testing::Test {
 protected:
  BackendServices() { make_services(); }

  void make_services(net::HttpClientOptions options = {}) {
    sessions_.reset();
    auth_ = std::make_unique<AuthService>(
        server_.base_url(), std::make_shared<net::HttpClient>(std::move(options)), kDevice);
    wire_sessions();
  }

  // As the facade wires them: a 401 that means "account disabled" reaches the page once.
  void wire_sessions() {
    sessions_ = std::make_unique<SessionService>(auth_->shared_backend());
    auth_->backend().set_unauthorized_handler([this] { auth_->handle_auth_error(events_.sink()); });
  }

  void log_in() {
    ASSERT_EQ(auth_->login_to_server("demo", "demo")["success"], true);
    server_.clear_requests();
  }

  fakes::BackendServer server_;
  Events events_;
  std::unique_ptr<AuthService> auth_;
  std::unique_ptr<SessionService> sessions_;
};

// ---- login and configuration ----

TEST_F(BackendServices, LoginAnswersFollowTheStatusTable) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string content_type;
    bool success;
    std::string error;  // exact, or a prefix when it ends with "*"
  };
  const std::string ok_body =
      R"({"data": {"token": "tok-200", "user": {"id": 42, "name": "主播"}, "loginLogId": 9}})";
  const std::vector<Case> cases = {
      {"200", 200, ok_body, "application/json", true, ""},
      {"201", 201, ok_body, "application/json", true, ""},
      {"401 with message", 401, R"({"message": "账号或密码错误"})", "application/json", false,
       "账号或密码错误"},
      {"400 without message", 400, R"({"error": "bad"})", "application/json", false, "登录失败"},
      {"html error page", 502, "<html><body>502 Bad Gateway</body></html>", "text/html", false,
       "[json.exception.parse_error*"},
      {"200 but not json", 200, "OK", "text/plain", false, "[json.exception.parse_error*"},
      {"200 without a token", 200, R"({"data": {"user": {"id": 42}, "loginLogId": 9}})",
       "application/json", false, "登录失败"},
      {"200 with a token of the wrong type", 200, R"({"data": {"token": 7}})", "application/json",
       false, "登录失败"},
      {"201 without a user", 201, R"({"data": {"token": "tok-200"}})", "application/json", true,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make_services();
    server_.set_canned_response("POST", "/auth/login", c.status, c.body, c.content_type);
    const Json result = auth_->login_to_server("host", "pw");
    EXPECT_EQ(result["success"], c.success);
    if (c.success) {
      EXPECT_EQ(result["token"], "tok-200");
      EXPECT_TRUE(auth_->is_logged_in());
      const Json body = Json::parse(c.body)["data"];
      EXPECT_EQ(result["user"], body.value("user", Json(nullptr)));
      EXPECT_EQ(result["loginLogId"], body.value("loginLogId", Json(nullptr)));
      EXPECT_EQ(auth_->login_log_id(), body.value("loginLogId", Json(nullptr)));
    } else {
      const std::string error = result["error"].get<std::string>();
      if (c.error.back() == '*') {
        EXPECT_THAT(error, StartsWith(c.error.substr(0, c.error.size() - 1)));
      } else {
        EXPECT_EQ(error, c.error);
      }
      EXPECT_FALSE(auth_->is_logged_in());
      EXPECT_TRUE(auth_->current_user().is_null());
    }
  }
  server_.clear_canned_responses();
}

TEST_F(BackendServices, LoginSendsOnlyItsTwoHeadersAndFetchesTheConfiguration) {
  server_.set_env({{"DIFY_API_URL", "http://dify.local/v1"},
                   {"DIFY_QUESTION_WORKFLOW_TOKEN", "app-question-secret"},
                   {"VOLCENGINE_API_KEY", "volc-key-secret"}});
  EXPECT_EQ(auth_->config()["dify_user"], kDevice);
  testing::LogCapture log;
  spdlog::set_level(spdlog::level::debug);

  const Json result = auth_->login_to_server("demo", "demo");
  ASSERT_EQ(result["success"], true) << result.dump();
  EXPECT_EQ(result["user"]["account"], "demo");

  const auto requests = server_.requests();
  ASSERT_EQ(methods_and_paths(requests),
            (std::vector<std::string>{"POST /api/auth/login", "GET /api/env"}));
  const auto& login = requests[0];
  EXPECT_EQ(login.header("Content-Type"), "application/json");
  EXPECT_EQ(login.header("X-Device-ID"), kDevice);
  EXPECT_FALSE(login.has_header("Authorization"));
  EXPECT_EQ(body_of(login), (Json{{"account", "demo"}, {"password", "demo"}}));
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer " + result["token"].get<std::string>());
  EXPECT_EQ(requests[1].header("X-Device-ID"), kDevice);

  const Json config = auth_->config();
  std::vector<std::string> keys;
  for (const auto& [key, value] : config.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "dify_url", "dify_key", "dify_user", "dify_background_workflow_token",
                      "dify_question_workflow_token", "dify_answer_workflow_token",
                      "dify_danmaku_workflow_token", "dify_ai_qa_workflow_token",
                      "auto_bg_extract_interval", "auto_q_extract_interval"}));
  EXPECT_EQ(config["dify_url"], "http://dify.local/v1");
  EXPECT_EQ(config["dify_question_workflow_token"], "app-question-secret");
  EXPECT_EQ(config["dify_danmaku_workflow_token"], "");
  EXPECT_EQ(config["dify_user"], std::string(kDevice) + "-1");
  EXPECT_EQ(auth_->speech_api_key(), "volc-key-secret");
  const AuthSnapshot snap = auth_->snapshot();
  EXPECT_EQ(snap.server_url, server_.base_url());
  EXPECT_EQ(snap.token, result["token"].get<std::string>());
  EXPECT_EQ(snap.config, config);

  // A later fetch without a key clears it; the secrets never reached a log line.
  server_.set_env({{"DIFY_QUESTION_WORKFLOW_TOKEN", "app-question-secret"}});
  EXPECT_TRUE(auth_->_fetch_env_config());
  EXPECT_EQ(auth_->config()["dify_url"], "");
  EXPECT_EQ(auth_->speech_api_key(), "");
  for (const auto& line : log.messages()) {
    EXPECT_THAT(line, ::testing::Not(HasSubstr("secret"))) << line;
    EXPECT_THAT(line, ::testing::Not(HasSubstr(result["token"].get<std::string>()))) << line;
  }
  EXPECT_TRUE(log.contains("☁️ [配置] 云端配置加载成功"));
  spdlog::set_level(spdlog::level::info);
}

TEST_F(BackendServices, TokenHandOverFetchesConfigurationThenLastLogin) {
  const std::string token = server_.issue_token("demo");
  const Json user{{"id", 1}, {"name", "演示主播"}, {"account", "demo"}};
  EXPECT_TRUE(auth_->set_auth_token(token, user));
  EXPECT_EQ(methods_and_paths(server_.requests()),
            (std::vector<std::string>{"GET /api/env", "POST /api/auth/last-login"}));
  EXPECT_EQ(body_of(server_.requests()[1]), Json::object());
  EXPECT_TRUE(is_id(auth_->login_log_id()));
  EXPECT_EQ(auth_->current_user(), user);

  // An empty token clears only the token and sends nothing; an empty user changes nothing.
  server_.clear_requests();
  EXPECT_TRUE(auth_->set_auth_token("", Json::object()));
  EXPECT_FALSE(auth_->is_logged_in());
  EXPECT_EQ(auth_->current_user(), user);
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_FALSE(auth_->_fetch_env_config());
}

TEST_F(BackendServices, LogoutClosesTheLoginLogOnlyWhenOneIsHeld) {
  EXPECT_EQ(auth_->logout_from_server(), (Json{{"success", true}, {"message", "未登录"}}));
  EXPECT_EQ(server_.request_count(), 0u);

  log_in();
  const Json held = auth_->login_log_id();
  ASSERT_TRUE(is_id(held));
  EXPECT_EQ(auth_->logout_from_server(), (Json{{"success", true}, {"message", "退出成功"}}));
  const auto logout = server_.requests_to("POST", "/auth/logout");
  ASSERT_EQ(logout.size(), 1u);
  EXPECT_EQ(body_of(logout[0]), (Json{{"loginLogId", held}}));
  EXPECT_FALSE(auth_->is_logged_in());
  EXPECT_TRUE(auth_->login_log_id().is_null());
  EXPECT_TRUE(auth_->current_user().is_null());

  // A token without a login-log id: nothing to close, the state is cleared all the same.
  server_.set_fail_status(500, "/auth/last-login");
  auth_->set_auth_token(server_.issue_token("demo"));
  server_.set_fail_status(std::nullopt);
  ASSERT_TRUE(auth_->login_log_id().is_null());
  server_.clear_requests();
  EXPECT_EQ(auth_->logout_from_server(), (Json{{"success", true}, {"message", "退出成功"}}));
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_FALSE(auth_->is_logged_in());
  EXPECT_NE(auth_->config()["dify_user"], kDevice);  // the AI configuration stays
}

TEST_F(BackendServices, ALoginToAnotherServerMovesEveryLaterCall) {
  fakes::BackendServer other;
  ASSERT_EQ(auth_->login_to_server("demo", "demo", other.base_url())["success"], true);
  EXPECT_EQ(auth_->server_url(), other.base_url());
  EXPECT_TRUE(is_id(sessions_->create_session()));
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_EQ(other.requests_to("POST", "/sessions").size(), 1u);
}

// ---- sessions ----

TEST_F(BackendServices, A401OnSessionCreationSendsOneEventAndKeepsTheLogin) {
  log_in();
  server_.set_fail_status(401, "/sessions");
  EXPECT_EQ(sessions_->start_broadcast(),
            (Json{{"success", false}, {"message", "创建直播场次失败"}}));
  const auto events = events_.all();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "account_disabled");
  EXPECT_EQ(events[0].second, (Json{{"message", "账号已被禁用或登录已失效"}}));
  EXPECT_TRUE(auth_->is_logged_in());
  EXPECT_EQ(sessions_->broadcast_state(), "idle");

  // Other calls treat 401 like any failure: no event.
  server_.set_fail_status(401);
  EXPECT_FALSE(sessions_->update_session(1, 10));
  EXPECT_EQ(sessions_->get_history_sessions(2025, 3), "[]");
  EXPECT_EQ(events_.all().size(), 1u);
}

TEST_F(BackendServices, TwoStartsInQuickSuccessionCreateOneSession) {
  log_in();
  server_.set_delay(1500ms);
  Json first;
  std::thread starter([&] { first = sessions_->start_broadcast(); });
  ASSERT_TRUE(server_.wait_for_requests(1, 10s));
  const Json second = sessions_->start_broadcast();
  starter.join();
  server_.set_delay(0ms);

  EXPECT_EQ(second, (Json{{"success", true},
                          {"message", "开始直播进行中"},
                          {"sessionId", nullptr},
                          {"startTime", nullptr}}));
  EXPECT_EQ(first["success"], true);
  ASSERT_TRUE(is_id(first["sessionId"]));
  EXPECT_TRUE(first["startTime"].is_string());
  EXPECT_EQ(server_.requests_to("POST", "/sessions").size(), 1u);
  EXPECT_EQ(sessions_->broadcast_state(), "running");

  // A later start reuses the session.
  const Json again = sessions_->start_broadcast();
  EXPECT_EQ(again["message"], "已有正在进行的直播场次");
  EXPECT_EQ(again["sessionId"], first["sessionId"]);
  EXPECT_EQ(again["startTime"], first["startTime"]);
  EXPECT_EQ(server_.requests_to("POST", "/sessions").size(), 1u);
  EXPECT_EQ(sessions_->get_current_session_info(), (Json{{"id", first["sessionId"]},
                                                         {"startTime", first["startTime"]},
                                                         {"endTime", nullptr},
                                                         {"duration", nullptr}}));
}

// Records when the end of a broadcast reached the comment service, in back-end requests.
struct RecordingHook : DanmakuHook {
  explicit RecordingHook(fakes::BackendServer& s) : server(s) {}
  void flush_danmaku_buffer() override {
    flushed_at = server.request_count();
    if (throw_on_flush) throw std::runtime_error("flush failed");
  }
  void stop_danmaku() override {
    stopped_at = server.request_count();
    throw std::runtime_error("already stopped");
  }
  fakes::BackendServer& server;
  std::optional<std::size_t> flushed_at, stopped_at;
  bool throw_on_flush = false;
};

TEST_F(BackendServices, EndOfBroadcastFlushesThenClosesSessionThenViewer) {
  log_in();
  const Json session = sessions_->start_broadcast()["sessionId"];
  const Json viewer = sessions_->create_viewer("");
  ASSERT_TRUE(is_id(viewer));
  EXPECT_EQ(body_of(server_.requests_to("POST", "/viewers").at(0)),
            (Json{{"name", "未命名观众"}, {"session_id", session}}));
  sessions_->set_current_viewer_id(viewer);
  RecordingHook hook(server_);
  sessions_->set_danmaku_service(&hook);
  server_.clear_requests();

  EXPECT_TRUE(sessions_->end_broadcast(125));
  EXPECT_EQ(hook.flushed_at, 0u);
  EXPECT_EQ(hook.stopped_at, 2u);  // after both updates; its failure is only logged
  const auto requests = server_.requests();
  ASSERT_EQ(methods_and_paths(requests),
            (std::vector<std::string>{"PUT /api/sessions/" + value_text(session),
                                      "PUT /api/viewers/" + value_text(viewer)}));
  EXPECT_EQ(body_of(requests[0]), (Json{{"duration", 125}}));
  EXPECT_EQ(body_of(requests[1]), (Json{{"final_duration", 125}, {"is_finished", true}}));
  EXPECT_TRUE(sessions_->current_session_id().is_null());
  EXPECT_TRUE(sessions_->current_viewer_id().is_null());
  EXPECT_TRUE(sessions_->get_current_session_info().is_null());
  EXPECT_EQ(sessions_->broadcast_state(), "idle");

  // Nothing in progress: false, nothing sent.
  server_.clear_requests();
  EXPECT_FALSE(sessions_->end_broadcast(1));
  EXPECT_EQ(server_.request_count(), 0u);

  // A flush that fails ends the broadcast attempt with false, the state idle.
  sessions_->start_broadcast();
  hook.throw_on_flush = true;
  EXPECT_FALSE(sessions_->end_broadcast(5));
  EXPECT_EQ(sessions_->broadcast_state(), "idle");
  sessions_->set_danmaku_service(nullptr);
}

TEST_F(BackendServices, LoggedOutCallsSendNothing) {
  const std::string list = R"([{"id": 1, "name": "a"}])";
  EXPECT_TRUE(sessions_->create_session().is_null());
  EXPECT_FALSE(sessions_->update_session(1, 10));
  EXPECT_EQ(sessions_->get_sessions_by_month(2025, 3), Json::array());
  EXPECT_EQ(sessions_->get_history_sessions(2025, 3), "[]");
  EXPECT_EQ(sessions_->get_session_danmaku_messages(1), "[]");
  EXPECT_EQ(sessions_->load_viewers_data(1), "[]");
  EXPECT_TRUE(sessions_->create_viewer("a").is_null());
  EXPECT_FALSE(sessions_->update_viewer(1, Json{{"name", "a"}}));
  EXPECT_TRUE(
      sessions_->save_transcript(1, "transcript_1_2_abcdef0", "2025-03-07 09:05:01", "主播", "你好")
          .is_null());
  EXPECT_TRUE(sessions_->save_bg_history(1, "2025/3/7 09:05:01", "背景").is_null());
  EXPECT_TRUE(sessions_->save_viewers_data(list));
  EXPECT_TRUE(sessions_->save_onsite_viewers_data(list));
  EXPECT_FALSE(sessions_->save_viewers_data("{not json"));
  EXPECT_EQ(sessions_->start_broadcast(),
            (Json{{"success", false}, {"message", "创建直播场次失败"}}));
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_TRUE(events_.all().empty());
}

TEST_F(BackendServices, HistoryQueriesWriteTheMonthWithoutALeadingZero) {
  log_in();
  const Json session = sessions_->create_session();
  ASSERT_TRUE(is_id(session));
  server_.clear_requests();

  EXPECT_EQ(sessions_->get_sessions_by_month(2025, 3), Json::array());
  EXPECT_EQ(sessions_->get_history_sessions(Json(2025), Json("03")), "[]");
  for (const auto& r : server_.requests_to("GET", "/sessions")) {
    EXPECT_EQ(r.query, "year=2025&month=3");
  }
  EXPECT_EQ(server_.requests_to("GET", "/sessions").size(), 2u);

  // The session just made is found in the current month.
  const std::time_t now = std::time(nullptr);
  const std::tm local = platform::local_calendar_time(now);
  const Json found =
      Json::parse(sessions_->get_history_sessions(local.tm_year + 1900, local.tm_mon + 1));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["id"], session);
}

TEST_F(BackendServices, ViewerListsUpdateEachViewerWithItsDefaults) {
  log_in();
  const Json session = sessions_->create_session();
  const Json online = sessions_->create_viewer("张三");
  const Json onsite = sessions_->create_viewer("李四");
  server_.clear_requests();

  const Json list = Json::array({Json{{"id", online},
                                      {"name", "张三"},
                                      {"background", "学生"},
                                      {"isFinished", true},
                                      {"finalDuration", 30}},
                                 Json{{"name", "没有 id"}}});
  EXPECT_TRUE(sessions_->save_viewers_data(list.dump()));
  EXPECT_TRUE(sessions_->save_onsite_viewers_data(Json::array({Json{{"id", onsite}}}).dump()));
  const auto puts = server_.requests();
  ASSERT_EQ(methods_and_paths(puts),
            (std::vector<std::string>{"PUT /api/viewers/" + value_text(online),
                                      "PUT /api/viewers/" + value_text(onsite)}));
  EXPECT_EQ(body_of(puts[0]), (Json{{"name", "张三"},
                                    {"background", "学生"},
                                    {"is_finished", true},
                                    {"final_duration", 30},
                                    {"viewer_type", "ONLINE"}}));
  EXPECT_EQ(body_of(puts[1]), (Json{{"name", nullptr},
                                    {"background", nullptr},
                                    {"is_finished", false},
                                    {"final_duration", 0},
                                    {"viewer_type", "ONSITE"}}));

  // Read back as readable text, with the transcript lines stored for the viewer.
  ASSERT_TRUE(is_id(sessions_->save_transcript(online, "transcript_1_1741309501000_abcdef0",
                                               "2025-03-07 09:05:01", "观众", "老师好")));
  ASSERT_TRUE(is_id(sessions_->save_bg_history(online, "2025/3/7 09:05:01", "高三学生")));
  EXPECT_EQ(body_of(server_.requests_to("POST", "/bg-history").at(0))["session_id"], session);
  const std::string text = sessions_->load_viewers_data(session);
  EXPECT_THAT(text, HasSubstr("\"name\": \"张三\""));
  EXPECT_THAT(text, HasSubstr("老师好"));
  EXPECT_EQ(Json::parse(text).size(), 2u);

  server_.clear_requests();
  EXPECT_EQ(sessions_->load_viewers_data(nullptr), "[]");
  EXPECT_FALSE(sessions_->save_viewers_data("[{\"id\": 1,"));
  EXPECT_FALSE(sessions_->save_viewers_data(Json::array()));  // a list, not a JSON text
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(BackendServices, ASlowBackEndIsBoundedByTheTimeOut) {
  // Only the calls made while the back-end is slow go through the client with the short
  // time-out: the log-in and the start before must not hang on how fast a busy machine answers.
  net::HttpClientOptions capped_options;
  capped_options.timeout_cap = 300ms;
  auto capped = std::make_shared<net::HttpClient>(capped_options);
  auto prompt = std::make_shared<net::HttpClient>();
  auto slow = std::make_shared<std::atomic<bool>>(false);
  BackendClientOptions options;
  options.device_id = kDevice;
  options.transport = [capped, prompt, slow](const net::HttpRequest& request) {
    return (*slow ? capped : prompt)->send(request);
  };
  sessions_.reset();
  auth_ = std::make_unique<AuthService>(
      std::make_shared<BackendClient>(server_.base_url(), std::move(options)));
  wire_sessions();
  log_in();
  sessions_->start_broadcast();
  server_.set_delay(5s);
  *slow = true;

  EXPECT_EQ(sessions_->get_history_sessions(2025, 3), "[]");
  EXPECT_TRUE(sessions_->create_viewer("x").is_null());
  EXPECT_TRUE(sessions_->end_broadcast(10));  // the close failed, the broadcast ended anyway
  const Json login = auth_->login_to_server("demo", "demo");
  EXPECT_EQ(login["success"], false);
  EXPECT_THAT(login["error"].get<std::string>(), HasSubstr("300 ms"));
  server_.set_delay(0ms);
}

TEST_F(BackendServices, ADownBackEndGivesTheFailureResults) {
  // Nothing listens on the discard port: every call is refused at once.
  auth_ = std::make_unique<AuthService>("http://127.0.0.1:9/api", nullptr, kDevice);
  wire_sessions();
  EXPECT_TRUE(auth_->set_auth_token("remembered-token"));
  EXPECT_TRUE(auth_->is_logged_in());
  EXPECT_EQ(auth_->config()["dify_url"], "");
  EXPECT_EQ(sessions_->start_broadcast(),
            (Json{{"success", false}, {"message", "创建直播场次失败"}}));
  EXPECT_EQ(sessions_->broadcast_state(), "idle");
  EXPECT_EQ(sessions_->get_history_sessions(2025, 3), "[]");
  EXPECT_TRUE(sessions_->create_viewer("x").is_null());
  EXPECT_TRUE(sessions_->save_viewers_data(R"([{"id": 1}])"));
  const Json login = auth_->login_to_server("demo", "demo");
  EXPECT_EQ(login["success"], false);
  EXPECT_FALSE(login["error"].get<std::string>().empty());
  EXPECT_TRUE(auth_->is_logged_in());  // a failed login changes nothing stored
  EXPECT_TRUE(events_.all().empty());
}

TEST_F(BackendServices, ErrorPagesAndWrongTypesNeverThrow) {
  for (int mode = 0; mode < 2; ++mode) {
    SCOPED_TRACE(mode == 0 ? "html error page" : "wrong types under data");
    make_services();
    log_in();
    sessions_->start_broadcast();
    sessions_->set_current_viewer_id(1);
    server_.set_non_json(mode == 0);
    server_.set_wrong_types(mode == 1);

    EXPECT_TRUE(sessions_->create_session().is_null());
    EXPECT_EQ(sessions_->get_history_sessions(2025, 3), "[]");
    EXPECT_EQ(sessions_->get_session_danmaku_messages(1), "[]");
    EXPECT_EQ(sessions_->load_viewers_data(1), "[]");
    EXPECT_TRUE(sessions_->create_viewer("x").is_null());
    EXPECT_TRUE(sessions_->save_transcript(1, "i", "t", "s", "x").is_null());
    EXPECT_TRUE(sessions_->save_bg_history(1, "t", "c").is_null());
    EXPECT_TRUE(sessions_->save_viewers_data(R"([{"id": 1}])"));
    EXPECT_TRUE(sessions_->end_broadcast(3));
    EXPECT_TRUE(auth_->set_auth_token(auth_->server_token().value_or("")));
    EXPECT_TRUE(auth_->logout_from_server()["success"].is_boolean());
    const Json login = auth_->login_to_server("demo", "demo");
    EXPECT_TRUE(login["success"].is_boolean());
    if (mode == 0) {
      EXPECT_EQ(login["success"], false);
    }
    server_.set_non_json(false);
    server_.set_wrong_types(false);
  }
  EXPECT_TRUE(events_.all().empty());
}

}  // namespace
}  // namespace tarnwick::backend
