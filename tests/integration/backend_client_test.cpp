// The back-end client against the stand-in: every typed call reaches its resource with its
// method, body, headers and time-out; the logged-out rule; the 401 rule; and the address and
// token of one call always belonging together while a login moves them.
#include "backend/backend_client.hpp"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backend/rest.hpp"
#include "fakes/backend_server.hpp"

namespace tarnwick::backend {
namespace {

using namespace std::chrono_literals;

constexpr const char* kDevice = "0a:1b:2c:3d:4e:5f";
constexpr const char* kUuid = "0b9f4c1e-3d2a-4e5f-8a7b-6c5d4e3f2a1b";

enum class Headers { standard, migration, device, none };

// The ids the stand-in issues, filled in as the calls that create them run.
struct Ids {
  Json session;
  Json viewer;
};

struct Case {
  const char* name;
  const char* method;
  std::string path;  // without "/api" and without the query
  std::string query;
  Headers headers;
  double timeout_seconds;
  bool reports_401;
  std::function<BackendClient::Reply(BackendClient&, Ids&)> call;
  // The body the resource must receive; null for none.
  std::function<Json(const Ids&)> body;
};

Json data_of(const BackendClient::Reply& reply) {
  return reply ? data_map(reply->json()) : Json(nullptr);
}

Json comment_batch(const Ids& ids) {
  return Json{{"messages", Json::array({Json{{"id", "m1"},
                                             {"user_id", "u1"},
                                             {"session_id", ids.session},
                                             {"content", "666"},
                                             {"timestamp", 1741338301000},
                                             {"created_at", "2025-03-07T09:05:01.123Z"},
                                             {"platform", "douyin"}}})},
              {"users", Json::array()}};
}

// The nine tables of an old database, all empty.
Json empty_old_database() {
  Json rows = Json::object();
  for (const char* key : {"sessions", "viewers", "questions", "transcripts", "bg_histories",
                          "danmaku_users", "danmaku_messages", "audio_settings", "app_settings"}) {
    rows[key] = Json::array();
  }
  return rows;
}

// One case per resource of the catalogue, in an order where each id exists before its use.
std::vector<Case> catalogue() {
  const auto none = [](const Ids&) { return Json(nullptr); };
  return {
      {"fetch_env", "GET", "/env", "", Headers::standard, 60, false,
       [](BackendClient& c, Ids&) { return c.fetch_env(); }, none},
      {"update_last_login", "POST", "/auth/last-login", "", Headers::standard, 60, false,
       [](BackendClient& c, Ids&) { return c.update_last_login(); },
       [](const Ids&) { return Json::object(); }},
      {"create_session", "POST", "/sessions", "", Headers::standard, 60, true,
       [](BackendClient& c, Ids& ids) {
         auto reply = c.create_session();
         if (reply && reply->ok()) ids.session = data_of(reply)["id"];
         return reply;
       },
       [](const Ids&) { return Json::object(); }},
      {"create_viewer", "POST", "/viewers", "", Headers::standard, 60, false,
       [](BackendClient& c, Ids& ids) {
         auto reply = c.create_viewer("张三", ids.session);
         if (reply && reply->ok()) ids.viewer = data_of(reply)["id"];
         return reply;
       },
       [](const Ids& ids) {
         return Json{{"name", "张三"}, {"session_id", ids.session}};
       }},
      {"update_viewer", "PUT", "/viewers/{viewer}", "", Headers::standard, 60, false,
       [](BackendClient& c, Ids& ids) {
         return c.update_viewer(ids.viewer, Json{{"is_finished", true}, {"final_duration", 5}});
       },
       [](const Ids&) {
         return Json{{"is_finished", true}, {"final_duration", 5}};
       }},
      {"create_transcript", "POST", "/transcripts", "", Headers::standard, 60, false,
       [](BackendClient& c, Ids& ids) {
         return c.create_transcript(ids.viewer, "transcript_1_1741338301000_abcdef0",
                                    "2025-03-07 09:05:01", "主播", "大家好");
       },
       [](const Ids& ids) {
         return Json{{"viewer_id", ids.viewer},
                     {"item_id", "transcript_1_1741338301000_abcdef0"},
                     {"timestamp", "2025-03-07 09:05:01"},
                     {"speaker", "主播"},
                     {"text", "大家好"}};
       }},
      {"answer_transcript", "PUT", "/transcripts/transcript_1_1741338301000_abcdef0", "",
       Headers::standard, 60, false,
       [](BackendClient& c, Ids&) {
         return c.answer_transcript("transcript_1_1741338301000_abcdef0", "大家好", nullptr);
       },
       [](const Ids&) {
         return Json{{"text", "大家好"}, {"answer", nullptr}};
       }},
      {"create_bg_history", "POST", "/bg-history", "", Headers::standard, 60, false,
       [](BackendClient& c, Ids& ids) {
         return c.create_bg_history(ids.viewer, "2025/3/7 09:05:01", "高三学生", ids.session);
       },
       [](const Ids& ids) {
         return Json{{"viewer_id", ids.viewer},
                     {"timestamp", "2025/3/7 09:05:01"},
                     {"content", "高三学生"},
                     {"session_id", ids.session}};
       }},
      {"create_question", "POST", "/questions", "", Headers::standard, 10, false,
       [](BackendClient& c, Ids& ids) {
         return c.create_question(kUuid, "怎么报名？", ids.viewer, ids.session);
       },
       [](const Ids& ids) {
         return Json{{"id", kUuid},
                     {"text", "怎么报名？"},
                     {"viewerId", ids.viewer},
                     {"sessionId", ids.session}};
       }},
      {"answer_question", "PUT", std::string("/questions/") + kUuid, "", Headers::standard, 10,
       false,
       [](BackendClient& c, Ids&) { return c.answer_question(kUuid, "quick_answer", "官网"); },
       [](const Ids&) {
         return Json{{"quick_answer", "官网"}};
       }},
      {"create_qa_pair", "POST", "/questions", "", Headers::standard, 60, false,
       [](BackendClient& c, Ids& ids) {
         return c.create_qa_pair("你好吗", "很好", ids.session, "viewer");
       },
       [](const Ids& ids) {
         return Json{{"text", "你好吗"},
                     {"answer", "很好"},
                     {"sessionId", ids.session},
                     {"view_type", "viewer"}};
       }},
      {"save_danmaku_messages", "POST", "/danmaku/messages", "", Headers::standard, 60, false,
       [](BackendClient& c, Ids& ids) { return c.save_danmaku_messages(comment_batch(ids)); },
       comment_batch},
      {"answer_danmaku_message", "PUT", "/danmaku/messages/m1", "", Headers::standard, 60, false,
       [](BackendClient& c, Ids&) { return c.answer_danmaku_message("m1", "666", "谢谢"); },
       [](const Ids&) {
         return Json{{"content", "666"}, {"answer", "谢谢"}};
       }},
      {"mark_danmaku_user_read", "PUT", "/danmaku/users/u1", "", Headers::standard, 60, false,
       [](BackendClient& c, Ids&) {
         return c.mark_danmaku_user_read("u1", "2025-03-07T09:05:01.123Z");
       },
       [](const Ids&) {
         return Json{{"last_read_time", "2025-03-07T09:05:01.123Z"}};
       }},
      {"set_danmaku_user_background", "PUT", "/danmaku/users/u1", "", Headers::standard, 60, false,
       [](BackendClient& c, Ids& ids) {
         return c.set_danmaku_user_background("u1", "老用户", ids.session);
       },
       [](const Ids& ids) {
         return Json{{"background", "老用户"}, {"session_id", ids.session}};
       }},
      {"put_settings", "PUT", "/settings", "", Headers::standard, 60, false,
       [](BackendClient& c, Ids&) {
         return c.put_settings(Json{{"app", Json{{"danmaku_room_url", "https://x/1"}}}});
       },
       [](const Ids&) {
         return Json{{"app", Json{{"danmaku_room_url", "https://x/1"}}}};
       }},
      {"get_settings", "GET", "/settings", "", Headers::standard, 60, false,
       [](BackendClient& c, Ids&) { return c.get_settings(); }, none},
      {"sessions_by_month", "GET", "/sessions", "year=2025&month=3", Headers::standard, 60, false,
       [](BackendClient& c, Ids&) { return c.sessions_by_month("2025", "3"); }, none},
      {"session_danmaku", "GET", "/sessions/{session}/danmaku", "", Headers::standard, 60, false,
       [](BackendClient& c, Ids& ids) { return c.session_danmaku(ids.session); }, none},
      {"session_viewers", "GET", "/sessions/{session}/viewers", "", Headers::standard, 60, false,
       [](BackendClient& c, Ids& ids) { return c.session_viewers(ids.session); }, none},
      {"update_session", "PUT", "/sessions/{session}", "", Headers::standard, 60, false,
       [](BackendClient& c, Ids& ids) { return c.update_session(ids.session, 3600); },
       [](const Ids&) {
         return Json{{"duration", 3600}};
       }},
      {"sync_status", "GET", "/sync/status", "", Headers::migration, 60, true,
       [](BackendClient& c, Ids&) { return c.sync_status(); }, none},
      {"sync_migrate", "POST", "/sync/migrate", "", Headers::migration, 120, true,
       [](BackendClient& c, Ids&) {
         return c.sync_migrate(BackendClient::prepare_migration(empty_old_database()));
       },
       [](const Ids&) { return empty_old_database(); }},
      {"logout", "POST", "/auth/logout", "", Headers::standard, 60, false,
       [](BackendClient& c, Ids&) { return c.logout(1); },
       [](const Ids&) {
         return Json{{"loginLogId", 1}};
       }},
  };
}

std::string id_text(const Json& id) { return id.is_string() ? id.get<std::string>() : id.dump(); }

// The case's path with the ids of this run put in.
std::string resolved(std::string path, const Ids& ids) {
  for (const auto& [marker, id] : {std::pair<std::string, Json>{"{session}", ids.session},
                                   std::pair<std::string, Json>{"{viewer}", ids.viewer}}) {
    const auto at = path.find(marker);
    if (at != std::string::npos) path.replace(at, marker.size(), id_text(id));
  }
  return path;
}

class Client : public ::testing::Test {
 protected:
  Client() {
    BackendClientOptions options;
    options.device_id = kDevice;
    // Every request also passes through here on its way to the real HTTP client, so its
    // time-outs can be seen.
    options.transport = [this](const net::HttpRequest& request) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        sent_.push_back(request);
      }
      return http_.send(request);
    };
    client_ = std::make_unique<BackendClient>(server_.base_url(), std::move(options));
    client_->set_unauthorized_handler([this] { ++unauthorized_; });
  }

  void log_in() {
    const net::HttpResponse answer = client_->login(server_.base_url(), "demo", "demo");
    ASSERT_EQ(answer.status, 201) << answer.body;
    client_->set_token(data_map(answer.json())["token"].get<std::string>());
    server_.clear_requests();
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.clear();
  }

  std::vector<net::HttpRequest> sent() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }

  fakes::BackendServer server_;
  net::HttpClient http_;
  std::mutex mutex_;
  std::vector<net::HttpRequest> sent_;
  std::atomic<int> unauthorized_{0};
  std::unique_ptr<BackendClient> client_;
};

TEST_F(Client, EachTypedCallReachesItsResourceWithItsMethodBodyHeadersAndTimeout) {
  log_in();
  const std::string token = client_->token().value();
  Ids ids;
  for (const Case& c : catalogue()) {
    SCOPED_TRACE(c.name);
    server_.clear_requests();
    const std::size_t before = sent().size();
    const BackendClient::Reply reply = c.call(*client_, ids);
    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE(reply->ok()) << reply->status << " " << reply->body;

    const auto log = server_.requests();
    ASSERT_EQ(log.size(), 1u);
    const fakes::RecordedRequest& r = log[0];
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.path, "/api" + resolved(c.path, ids));
    EXPECT_EQ(r.query, c.query);
    const Json expected_body = c.body(ids);
    if (expected_body.is_null()) {
      EXPECT_EQ(r.body, "");
    } else {
      EXPECT_EQ(Json::parse(r.body), expected_body);
    }
    EXPECT_EQ(r.header("Authorization"), "Bearer " + token);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.has_header("X-Device-ID"), c.headers == Headers::standard);
    if (c.headers == Headers::standard) {
      EXPECT_EQ(r.header("X-Device-ID"), kDevice);
    }

    const auto requests = sent();
    ASSERT_EQ(requests.size(), before + 1);
    const auto expected = std::chrono::milliseconds(static_cast<int>(c.timeout_seconds * 1000));
    EXPECT_EQ(requests.back().timeouts.connect, expected);
    EXPECT_EQ(requests.back().timeouts.read, expected);
  }
  EXPECT_EQ(unauthorized_, 0);
}

TEST_F(Client, TheCallsThatNeedNoTokenCarryOnlyTheirOwnHeaders) {
  const net::HttpResponse login = client_->login(server_.base_url(), "demo", "demo");
  EXPECT_EQ(login.status, 201);
  const net::HttpResponse update = client_->check_update(server_.base_url(), 3);
  EXPECT_EQ(update.status, 200);

  const auto log = server_.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].path, "/api/auth/login");
  EXPECT_EQ(Json::parse(log[0].body), (Json{{"account", "demo"}, {"password", "demo"}}));
  EXPECT_FALSE(log[0].has_header("Authorization"));
  EXPECT_EQ(log[0].header("X-Device-ID"), kDevice);
  EXPECT_EQ(log[1].method, "GET");
  EXPECT_EQ(log[1].path, "/api/coding/check-update");
  EXPECT_FALSE(log[1].has_header("Authorization"));
  EXPECT_FALSE(log[1].has_header("X-Device-ID"));
  EXPECT_EQ(sent().back().timeouts.read, 3s);
}

TEST_F(Client, LoggedOutEveryAuthorisedCallSendsNothingUnlessTheCallerBringsAToken) {
  Ids ids;
  for (const Case& c : catalogue()) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.call(*client_, ids).has_value());
  }
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_TRUE(sent().empty());

  // The page's own token opens the settings and the migration without a stored one.
  const std::string page_token = server_.issue_token("demo");
  ASSERT_TRUE(client_->get_settings(page_token).has_value());
  ASSERT_TRUE(client_->sync_status(page_token).has_value());
  const auto log = server_.requests();
  ASSERT_EQ(log.size(), 2u);
  for (const auto& r : log) EXPECT_EQ(r.header("Authorization"), "Bearer " + page_token);
  EXPECT_FALSE(client_->is_logged_in());
}

TEST_F(Client, A401RunsTheHandlerOnceOnlyForTheCallsWhereItMeansAccountDisabled) {
  log_in();
  Ids ids;
  // A first round for the ids, so every call below has a real address to fail at.
  for (const Case& c : catalogue()) c.call(*client_, ids);

  server_.set_fail_status(401);
  for (const Case& c : catalogue()) {
    SCOPED_TRACE(c.name);
    unauthorized_ = 0;
    const BackendClient::Reply reply = c.call(*client_, ids);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 401);
    EXPECT_EQ(unauthorized_, c.reports_401 ? 1 : 0);
  }
  // The host's state is not the client's to change: the token stays.
  EXPECT_TRUE(client_->is_logged_in());
}

TEST_F(Client, AddressAndTokenOfOneCallBelongToTheSameLogin) {
  // Two back-ends, each knowing only its own token; a login moves between them while calls run.
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> seen;  // (address, Authorization)
  BackendClientOptions options;
  options.device_id = kDevice;
  options.transport = [&](const net::HttpRequest& request) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      seen.emplace_back(request.url, net::find_header(request.headers, "Authorization").value());
    }
    net::HttpResponse response;
    response.status = 200;
    response.body = "{}";
    return response;
  };
  BackendClient client("http://a.test/api", std::move(options));
  client.set_endpoint("http://a.test/api", "token-a");

  std::atomic<bool> done{false};
  std::thread mover([&] {
    for (bool to_b = true; !done; to_b = !to_b) {
      client.set_endpoint(to_b ? "http://b.test/api" : "http://a.test/api",
                          to_b ? "token-b" : "token-a");
    }
  });
  constexpr std::size_t calls = 20000;
  for (std::size_t i = 0; i < calls; ++i) client.fetch_env();
  done = true;
  mover.join();

  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(seen.size(), calls);
  for (const auto& [url, authorization] : seen) {
    const bool at_a = url.rfind("http://a.test/api", 0) == 0;
    EXPECT_EQ(authorization, at_a ? "Bearer token-a" : "Bearer token-b") << url;
  }
}

}  // namespace
}  // namespace tarnwick::backend
