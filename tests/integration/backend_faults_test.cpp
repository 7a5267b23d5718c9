// The back-end's bridge methods while the back-end fails in each way it can (gone, refusing,
// dropping requests, slower than the time-out, 401, 500, a cut body, invalid JSON, an HTML error
// page): every call answers, within its time-out, with the answer its failure has; and once the
// back-end is back the next call works, with no restart of anything on our side.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "backend/auth_service.hpp"
#include "backend/backend_client.hpp"
#include "backend/session_service.hpp"
#include "bridge/method_table.hpp"
#include "bridge/methods_backend.hpp"
#include "bridge/methods_settings.hpp"
#include "fakes/backend_server.hpp"
#include "net/http_client.hpp"
#include "presentation/settings_service.hpp"

namespace tarnwick::backend {
namespace {

using namespace std::chrono_literals;

// Every call's time-outs are cut to this, so "slower than the time-out" takes a moment only.
constexpr auto kTimeoutCap = 300ms;
// A call makes at most a few requests, each bounded by the cap.
constexpr auto kAnswerBound = 5s;

enum class Fault {
  down,
  refusing,
  dropping,
  slow,
  status_401,
  status_500,
  truncated,
  invalid_json,
  html_page,
};

const char* name_of(Fault f) {
  switch (f) {
    case Fault::down:
      return "down";
    case Fault::refusing:
      return "refusing";
    case Fault::dropping:
      return "dropping";
    case Fault::slow:
      return "slow";
    case Fault::status_401:
      return "status_401";
    case Fault::status_500:
      return "status_500";
    case Fault::truncated:
      return "truncated";
    case Fault::invalid_json:
      return "invalid_json";
    case Fault::html_page:
      return "html_page";
  }
  return "?";
}

// The call reached the back-end and read an answer it could not use, or none at all.
bool no_answer(Fault f) {
  return f == Fault::down || f == Fault::refusing || f == Fault::dropping || f == Fault::slow ||
         f == Fault::truncated;
}

struct Ids {
  Json session;
  Json viewer;
  std::string token;
  int year = 0;
  int month = 0;
};

struct Case {
  const char* method;
  std::function<Json(const Ids&)> args;
  // Checks the answer while the back-end fails.
  std::function<void(Fault, const Json&)> failing;
  // Checks the answer once it is back.
  std::function<void(const Json&)> back;
};

void expect_json_text_list(const Json& answer, bool non_empty) {
  ASSERT_TRUE(answer.is_string()) << answer.dump();
  const Json list = Json::parse(answer.get<std::string>());
  ASSERT_TRUE(list.is_array()) << answer.dump();
  EXPECT_EQ(!list.empty(), non_empty) << answer.dump();
}

const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {"login_to_server",
       [](const Ids&) {
         return Json::array({"demo", "demo"});
       },
       [](Fault f, const Json& a) {
         EXPECT_EQ(a["success"], false);
         ASSERT_TRUE(a["error"].is_string());
         EXPECT_FALSE(a["error"].get<std::string>().empty());
         if (f == Fault::status_401) {
           EXPECT_EQ(a["error"], "登录已失效，请重新登录");
         }
         if (f == Fault::status_500) {
           EXPECT_EQ(a["error"], "服务器内部错误");
         }
       },
       [](const Json& a) { EXPECT_EQ(a["success"], true) << a.dump(); }},
      {"set_auth_token", [](const Ids& ids) { return Json::array({ids.token}); },
       [](Fault, const Json& a) { EXPECT_EQ(a, true); }, [](const Json& a) { EXPECT_EQ(a, true); }},
      {"create_session", [](const Ids&) { return Json::array(); },
       [](Fault, const Json& a) { EXPECT_TRUE(a.is_null()) << a.dump(); },
       [](const Json& a) { EXPECT_TRUE(is_id(a)) << a.dump(); }},
      {"update_session",
       [](const Ids& ids) {
         return Json::array({ids.session, 30});
       },
       [](Fault f, const Json& a) {
         // The answer is not read: an ok status with a body that is not JSON still counts.
         EXPECT_EQ(a, f == Fault::invalid_json);
       },
       [](const Json& a) { EXPECT_EQ(a, true); }},
      {"get_sessions_by_month",
       [](const Ids& ids) {
         return Json::array({ids.year, ids.month});
       },
       [](Fault, const Json& a) { EXPECT_EQ(a, Json::array()); },
       [](const Json& a) {
         ASSERT_TRUE(a.is_array());
         EXPECT_FALSE(a.empty());
       }},
      {"get_history_sessions",
       [](const Ids& ids) {
         return Json::array({ids.year, ids.month});
       },
       [](Fault, const Json& a) { EXPECT_EQ(a, "[]"); },
       [](const Json& a) { expect_json_text_list(a, true); }},
      {"get_session_danmaku_messages", [](const Ids& ids) { return Json::array({ids.session}); },
       [](Fault, const Json& a) { EXPECT_EQ(a, "[]"); },
       [](const Json& a) { expect_json_text_list(a, true); }},
      {"load_viewers_data", [](const Ids& ids) { return Json::array({ids.session}); },
       [](Fault, const Json& a) { EXPECT_EQ(a, "[]"); },
       [](const Json& a) { expect_json_text_list(a, true); }},
      {"save_viewers_data",
       [](const Ids& ids) {
         return Json::array({Json::array({Json{{"id", ids.viewer}, {"name", "张三"}}}).dump()});
       },
       // Individual updates that fail are not reported; the list was walked.
       [](Fault, const Json& a) { EXPECT_EQ(a, true); }, [](const Json& a) { EXPECT_EQ(a, true); }},
      {"check_migration_status", [](const Ids&) { return Json::array(); },
       [](Fault f, const Json& a) {
         if (f == Fault::status_401) {
           EXPECT_EQ(a["reason"], "账号已被禁用") << a.dump();
         } else {
           EXPECT_EQ(a["need_migrate"], true) << a.dump();
           EXPECT_TRUE(a["error"].is_string()) << a.dump();
         }
       },
       [](const Json& a) { EXPECT_TRUE(a.contains("server_status")) << a.dump(); }},
      {"start_broadcast", [](const Ids&) { return Json::array(); },
       [](Fault, const Json& a) {
         EXPECT_EQ(a, (Json{{"success", false}, {"message", "创建直播场次失败"}}));
       },
       [](const Json& a) {
         EXPECT_EQ(a["success"], true) << a.dump();
         EXPECT_TRUE(is_id(a["sessionId"])) << a.dump();
       }},
      // The settings calls accept exactly 200; every failure answers false or "{}".
      {"save_audio_settings",
       [](const Ids&) {
         return Json::array(
             {Json{{"selectedDevices", Json{{"0", true}}}, {"speakerNames", Json{{"0", "主播"}}}}
                  .dump()});
       },
       // The answer to a save is not read.
       [](Fault f, const Json& a) { EXPECT_EQ(a, f == Fault::invalid_json); },
       [](const Json& a) { EXPECT_EQ(a, true); }},
      {"load_audio_settings", [](const Ids&) { return Json::array(); },
       [](Fault, const Json& a) { EXPECT_EQ(a, "{}"); },
       [](const Json& a) {
         ASSERT_TRUE(a.is_string());
         EXPECT_EQ(Json::parse(a.get<std::string>())["speakerNames"]["0"], "主播") << a.dump();
       }},
      {"save_app_settings", [](const Ids&) { return Json::array({R"({"theme": "dark"})"}); },
       [](Fault f, const Json& a) { EXPECT_EQ(a, f == Fault::invalid_json); },
       [](const Json& a) { EXPECT_EQ(a, true); }},
      {"load_app_settings", [](const Ids&) { return Json::array(); },
       [](Fault, const Json& a) { EXPECT_EQ(a, "{}"); },
       [](const Json& a) {
         ASSERT_TRUE(a.is_string());
         EXPECT_EQ(Json::parse(a.get<std::string>())["theme"], "dark") << a.dump();
       }},
      // Taken last: it gives up the login whatever the back-end says.
      {"logout_from_server", [](const Ids&) { return Json::array(); },
       [](Fault f, const Json& a) {
         // A failure status is only logged; a request that got no answer is reported.
         if (no_answer(f)) {
           EXPECT_EQ(a["success"], false) << a.dump();
         } else {
           EXPECT_EQ(a, (Json{{"success", true}, {"message", "退出成功"}}));
         }
       },
       [](const Json& a) {
         EXPECT_EQ(a, (Json{{"success", true}, {"message", "退出成功"}}));
       }},
  };
  return table;
}

class BackendFaults : public ::testing::TestWithParam<Fault> {
 protected:
  BackendFaults()
      : file_(std::filesystem::temp_directory_path() /
              ("tarnwick-faults-" + std::to_string(::getpid()) + "-" + name_of(GetParam()))) {
    remove_file();
    server_ = std::make_unique<fakes::BackendServer>(file_.string());
    net::HttpClientOptions http;
    http.timeout_cap = kTimeoutCap;
    auth_ =
        std::make_unique<AuthService>(server_->base_url(), std::make_shared<net::HttpClient>(http),
                                      std::string("0a:1b:2c:3d:4e:5f"));
    sessions_ = std::make_unique<SessionService>(auth_->shared_backend());
    deps_ = std::make_unique<bridge::BackendDeps>(bridge::BackendDeps{
        *auth_, *sessions_, auth_->backend(),
        [] { return (std::filesystem::temp_directory_path() / "no-such-old.db").string(); }});
    auth_->backend().set_unauthorized_handler([this] { ++unauthorized_; });
    bridge::register_backend_methods(table_, *deps_);
    settings_ = std::make_unique<presentation::SettingsService>(*auth_, nullptr);
    bridge::register_settings_methods(table_, *settings_);
  }
  ~BackendFaults() override {
    server_.reset();
    remove_file();
  }

  void remove_file() const {
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::error_code ignored;
      std::filesystem::remove(file_.string() + suffix, ignored);
    }
  }

  // A session with a viewer and a stored comment, none of it held by the session service.
  void seed() {
    ASSERT_EQ(auth_->login_to_server("demo", "demo")["success"], true);
    ids_.token = auth_->server_token().value();
    BackendClient& client = auth_->backend();
    ids_.session = client.create_session()->json()["data"]["id"];
    ids_.viewer = client.create_viewer("张三", ids_.session)->json()["data"]["id"];
    Json batch{{"messages", Json::array({Json{{"id", "m1"},
                                              {"user_id", "u1"},
                                              {"session_id", ids_.session},
                                              {"content", "老师好"},
                                              {"timestamp", 1},
                                              {"created_at", "2025-03-07T01:05:01.000Z"},
                                              {"platform", "douyin"}}})},
               {"users", Json::array()}};
    ASSERT_TRUE(client.save_danmaku_messages(batch)->ok());
    const Json stored = Json::parse(server_->dump_table("sessions"));
    const std::string start = stored.at(0).at("start_time").get<std::string>();
    ids_.year = std::stoi(start.substr(0, 4));
    ids_.month = std::stoi(start.substr(5, 2));
  }

  void fault(bool on) {
    switch (GetParam()) {
      case Fault::down:
        if (on) {
          port_ = server_->port();
          server_.reset();
        } else {
          server_ = std::make_unique<fakes::BackendServer>(file_.string(), port_);
        }
        break;
      case Fault::refusing:
        server_->set_refusing(on);
        break;
      case Fault::dropping:
        server_->set_dropping(on);
        break;
      case Fault::slow:
        server_->set_delay(on ? 2s : 0ms);
        break;
      case Fault::status_401:
        server_->set_fail_status(on ? std::optional<int>(401) : std::nullopt);
        break;
      case Fault::status_500:
        server_->set_fail_status(on ? std::optional<int>(500) : std::nullopt);
        break;
      case Fault::truncated:
        server_->set_truncated(on);
        break;
      case Fault::invalid_json:
        server_->set_invalid_json(on);
        break;
      case Fault::html_page:
        server_->set_non_json(on);
        break;
    }
  }

  Json call(const Case& c) {
    const auto begin = std::chrono::steady_clock::now();
    Json answer;
    EXPECT_NO_THROW(answer = table_.call(c.method, c.args(ids_)));
    EXPECT_LT(std::chrono::steady_clock::now() - begin, kAnswerBound);
    return answer;
  }

  std::filesystem::path file_;
  int port_ = 0;
  std::unique_ptr<fakes::BackendServer> server_;
  std::unique_ptr<AuthService> auth_;
  std::unique_ptr<SessionService> sessions_;
  std::unique_ptr<bridge::BackendDeps> deps_;
  std::unique_ptr<presentation::SettingsService> settings_;
  bridge::MethodTable table_;
  int unauthorized_ = 0;
  Ids ids_;
};

TEST_P(BackendFaults, EveryCallAnswersItsFailureAndWorksOnceTheBackEndIsBack) {
  seed();
  fault(true);
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.method);
    c.failing(GetParam(), call(c));
  }
  // Creating a session twice and the migration check: the calls whose 401 means "disabled".
  EXPECT_EQ(unauthorized_, GetParam() == Fault::status_401 ? 3 : 0);

  fault(false);
  ASSERT_EQ(table_.call("set_auth_token", Json::array({ids_.token})), true);
  for (const Case& c : cases()) {
    SCOPED_TRACE(std::string(c.method) + " once back");
    c.back(call(c));
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, BackendFaults,
                         ::testing::Values(Fault::down, Fault::refusing, Fault::dropping,
                                           Fault::slow, Fault::status_401, Fault::status_500,
                                           Fault::truncated, Fault::invalid_json, Fault::html_page),
                         [](const auto& info) { return std::string(name_of(info.param)); });

}  // namespace
}  // namespace tarnwick::backend
