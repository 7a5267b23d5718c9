// The back-end stand-in itself, spoken to over loopback with a plain HTTP/1.1 client, so its
// envelope, switches, request log and storage can be trusted by the host's tests.
#include "fakes/backend_server.hpp"
#include "platform/clock.hpp"
#include "platform/process.hpp"
#include "support/raw_socket.hpp"

#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tarnwick::fakes {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

struct Answer {
  int status = 0;
  std::string content_type;
  std::string body;
  Json json() const { return Json::parse(body); }
};

// One request per connection ("Connection: close"), every wait bounded by `timeout`.
Answer send(int port, const std::string& method, const std::string& target,
            const std::string& body = "", const std::map<std::string, std::string>& headers = {},
            std::chrono::seconds timeout = 10s) {
  testing::RawSocket socket;
  try {
    socket = testing::RawSocket::connect_to("127.0.0.1", port);
  } catch (const std::runtime_error&) {
    throw std::runtime_error("connect");
  }
  socket.set_timeouts(timeout);
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& [k, v] : headers) request += k + ": " + v + "\r\n";
  if (!body.empty() || method == "POST" || method == "PUT") {
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  request += "Connection: close\r\n\r\n" + body;
  socket.send_all(request);
  std::string raw;
  char buf[8192];
  for (;;) {
    const long n = socket.receive_some(buf, sizeof buf);
    if (n <= 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
  }
  socket.close();

  Answer answer;
  const auto head_end = raw.find("\r\n\r\n");
  if (raw.size() < 12 || head_end == std::string::npos) return answer;
  answer.status = std::stoi(raw.substr(9, 3));
  const std::string head = raw.substr(0, head_end);
  const auto ct = head.find("Content-Type: ");
  if (ct != std::string::npos) {
    answer.content_type = head.substr(ct + 14, head.find("\r\n", ct) - ct - 14);
  }
  answer.body = raw.substr(head_end + 4);
  return answer;
}

class Backend : public ::testing::Test {
 protected:
  BackendServer server;

  std::map<std::string, std::string> standard(const std::string& token) {
    return {{"Authorization", "Bearer " + token},
            {"Content-Type", "application/json"},
            {"X-Device-ID", "0a:1b:2c:3d:4e:5f"}};
  }
  Answer call(const std::string& method, const std::string& path, const std::string& token,
              const Json& body = nullptr) {
    return send(server.port(), method, "/api" + path, body.is_null() ? "" : body.dump(),
                standard(token));
  }
  std::string login(const std::string& account = "demo", const std::string& password = "demo") {
    const auto a = send(server.port(), "POST", "/api/auth/login",
                        Json{{"account", account}, {"password", password}}.dump(),
                        {{"Content-Type", "application/json"}, {"X-Device-ID", "aa:bb"}});
    return a.json()["data"]["token"].get<std::string>();
  }
};

TEST_F(Backend, LoginGivesTokenUserAndLogIdAndTheTokenOpensTheResources) {
  server.set_env({{"DIFY_API_URL", "http://127.0.0.1:1/v1"}, {"VOLCENGINE_API_KEY", "dev-key"}});
  const auto a =
      send(server.port(), "POST", "/api/auth/login", R"({"account": "demo", "password": "demo"})",
           {{"Content-Type", "application/json"}, {"X-Device-ID", "aa:bb"}});
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(a.content_type, "application/json");
  const Json data = a.json()["data"];
  ASSERT_TRUE(data["token"].is_string());
  EXPECT_EQ(data["user"], (Json{{"id", 1}, {"name", "演示主播"}, {"account", "demo"}}));
  EXPECT_TRUE(data["loginLogId"].is_number_integer());
  const std::string token = data["token"];

  const auto env = call("GET", "/env", token);
  EXPECT_EQ(env.status, 200);
  EXPECT_EQ(env.json()["data"],
            (Json{{"DIFY_API_URL", "http://127.0.0.1:1/v1"}, {"VOLCENGINE_API_KEY", "dev-key"}}));

  // Every authorised resource refuses a missing, malformed or unknown token with a JSON 401.
  for (const auto& headers :
       std::vector<std::map<std::string, std::string>>{{},
                                                       {{"Authorization", "Bearer "}},
                                                       {{"Authorization", token}},
                                                       {{"Authorization", "Bearer nope"}}}) {
    const auto refused = send(server.port(), "GET", "/api/env", "", headers);
    EXPECT_EQ(refused.status, 401);
    EXPECT_TRUE(refused.json()["message"].is_string());
  }

  // Wrong password and unknown account: 401 with a message; a disabled account: 403 at login,
  // and its tokens stop working.
  for (const auto& [account, password] :
       std::vector<std::pair<std::string, std::string>>{{"demo", "wrong"}, {"nobody", "demo"}}) {
    const auto bad = send(server.port(), "POST", "/api/auth/login",
                          Json{{"account", account}, {"password", password}}.dump());
    EXPECT_EQ(bad.status, 401);
    EXPECT_EQ(bad.json()["message"], "账号或密码错误");
  }
  server.set_user_disabled("demo", true);
  EXPECT_EQ(
      send(server.port(), "POST", "/api/auth/login", R"({"account": "demo", "password": "demo"})")
          .status,
      403);
  EXPECT_EQ(call("GET", "/env", token).status, 401);
}

TEST_F(Backend, BroadcastRecordsKeepTheirShapeAndRefuseWhatTheHostNeverSends) {
  const std::string token = login();
  const Json session = call("POST", "/sessions", token, Json::object()).json()["data"];
  ASSERT_TRUE(session["id"].is_number_integer());
  ASSERT_TRUE(session["start_time"].is_string());
  EXPECT_EQ(session["start_time"].get<std::string>().back(), 'Z');
  const Json id = session["id"];
  const std::string sid = std::to_string(id.get<long long>());

  const Json viewer =
      call("POST", "/viewers", token, {{"name", "观众甲"}, {"session_id", id}}).json()["data"];
  const std::string vid = std::to_string(viewer["id"].get<long long>());
  EXPECT_EQ(call("POST", "/transcripts", token,
                 {{"viewer_id", viewer["id"]},
                  {"item_id", "transcript_" + vid + "_1700000000000_abcdef1"},
                  {"timestamp", "2025-03-07 09:05:01"},
                  {"speaker", "主播"},
                  {"text", "你好"}})
                .status,
            201);
  EXPECT_EQ(call("PUT", "/transcripts/transcript_" + vid + "_1700000000000_abcdef1", token,
                 {{"text", "你好"}, {"answer", nullptr}})
                .status,
            200);
  EXPECT_EQ(call("PUT", "/viewers/" + vid, token,
                 {{"name", "观众甲"},
                  {"is_finished", true},
                  {"final_duration", 12.5},
                  {"viewer_type", "ONSITE"},
                  {"current_bg_index", 0}})
                .status,
            200);
  EXPECT_EQ(call("PUT", "/sessions/" + sid, token, {{"duration", 42}}).status, 200);

  const Json viewers = call("GET", "/sessions/" + sid + "/viewers", token).json()["data"];
  ASSERT_EQ(viewers.size(), 1u);
  EXPECT_EQ(viewers[0]["name"], "观众甲");
  EXPECT_EQ(viewers[0]["is_finished"], true);
  EXPECT_EQ(viewers[0]["viewer_type"], "ONSITE");
  ASSERT_EQ(viewers[0]["transcript"].size(), 1u);
  EXPECT_EQ(viewers[0]["transcript"][0]["speaker"], "主播");
  EXPECT_EQ(viewers[0]["transcript"][0]["text"], "你好");

  // The month history: this month holds the session; the month must be written without a
  // leading zero, as the host writes it.
  const std::time_t now = std::time(nullptr);
  const std::tm local = platform::local_calendar_time(now);
  const std::string year = std::to_string(local.tm_year + 1900);
  const std::string month = std::to_string(local.tm_mon + 1);
  const auto history = call("GET", "/sessions?year=" + year + "&month=" + month, token);
  ASSERT_EQ(history.status, 200) << history.body;
  ASSERT_EQ(history.json()["data"].size(), 1u);
  EXPECT_EQ(history.json()["data"][0]["duration"], 42.0);
  EXPECT_EQ(history.json()["data"][0]["viewer_count"], 1);
  EXPECT_EQ(call("GET", "/sessions?year=" + year + "&month=0" + month, token).status, 400);
  EXPECT_EQ(call("GET", "/sessions?year=" + year + "&month=13", token).status, 400);

  struct Bad {
    std::string method, path;
    Json body;
  };
  for (const Bad& bad : std::vector<Bad>{
           {"PUT", "/viewers/" + vid, {{"unknown_field", 1}}},
           {"PUT", "/viewers/" + vid, {{"is_finished", "yes"}}},
           {"PUT", "/viewers/" + vid, {{"viewer_type", "online"}}},
           {"POST", "/viewers", {{"name", "x"}, {"session_id", 999}}},
           {"PUT", "/sessions/" + sid, {{"duration", "42"}}},
           {"POST",
            "/transcripts",
            {{"viewer_id", viewer["id"]},
             {"item_id", "t"},
             {"timestamp", "2025/3/7 09:05:01"},
             {"speaker", "a"},
             {"text", "b"}}},
           {"POST",
            "/questions",
            {{"id", "not-a-uuid"}, {"text", "q"}, {"viewerId", viewer["id"]}, {"sessionId", id}}},
           {"PUT", "/settings", {{"app", {{"theme", 1}}}}},
       }) {
    EXPECT_EQ(call(bad.method, bad.path, token, bad.body).status, 400)
        << bad.method << " " << bad.path << " " << bad.body.dump();
  }
  EXPECT_EQ(call("PUT", "/viewers/999", token, {{"name", "x"}}).status, 404);
  EXPECT_EQ(call("GET", "/no/such/thing", token).status, 404);
  EXPECT_EQ(send(server.port(), "POST", "/api/sessions", "{not json", standard(token)).status, 400);
}

TEST_F(Backend, ACommentIdIsItsKeyAndARepeatRefusesTheWholeBatch) {
  const std::string token = login();
  auto message = [](const std::string& id) {
    return Json{{"id", id},
                {"user_id", "u1"},
                {"session_id", nullptr},
                {"content", "你好"},
                {"timestamp", 1741338301000},
                {"created_at", "2025-03-07T01:05:01.000Z"},
                {"platform", "douyin"}};
  };
  auto batch = [&](std::vector<std::string> ids) {
    Json messages = Json::array();
    for (const auto& id : ids) messages.push_back(message(id));
    return call("POST", "/danmaku/messages", token,
                {{"messages", messages}, {"users", Json::array()}});
  };
  auto stored = [&] { return Json::parse(server.dump_table("danmaku_messages")).size(); };
  ASSERT_EQ(batch({"m1", "m2"}).status, 201);
  ASSERT_EQ(stored(), 2u);

  const Answer repeat = batch({"m3", "m2"});
  EXPECT_EQ(repeat.status, 409);
  EXPECT_EQ(repeat.json()["message"], "弹幕消息已存在: m2");
  EXPECT_EQ(batch({"m4", "m4"}).status, 409);
  EXPECT_EQ(stored(), 2u);  // neither m3 nor m4
  EXPECT_EQ(batch({"m3", "m4"}).status, 201);
  EXPECT_EQ(stored(), 4u);
}

TEST_F(Backend, BothQuestionBodiesSettingsMergeAndMigrationStatus) {
  const std::string token = login();
  const Json session = call("POST", "/sessions", token, Json::object()).json()["data"];
  const Json viewer =
      call("POST", "/viewers", token, {{"name", "乙"}, {"session_id", nullptr}}).json()["data"];

  const std::string qid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  EXPECT_EQ(call("POST", "/questions", token,
                 {{"id", qid},
                  {"text", "多少钱？"},
                  {"viewerId", viewer["id"]},
                  {"sessionId", session["id"]}})
                .status,
            201);
  EXPECT_EQ(call("PUT", "/questions/" + qid, token, {{"quick_answer", "九十九"}}).status, 200);
  EXPECT_EQ(call("POST", "/questions", token,
                 {{"text", "几点开播？"},
                  {"answer", "八点"},
                  {"sessionId", nullptr},
                  {"view_type", "viewer"}})
                .status,
            201);
  EXPECT_EQ(Json::parse(server.dump_table("questions")).size(), 2u);

  // Each save sends only its own keys; the stored settings keep the others.
  EXPECT_EQ(call("PUT", "/settings", token,
                 {{"audio", {{"selectedDevices", "{}"}, {"speakerNames", "{\"0\": \"主播\"}"}}}})
                .status,
            200);
  EXPECT_EQ(call("PUT", "/settings", token, {{"app", {{"theme", "dark"}, {"font", "16"}}}}).status,
            200);
  EXPECT_EQ(
      call("PUT", "/settings", token, {{"app", {{"danmaku_room_url", "https://x/1"}}}}).status,
      200);
  const Json settings = call("GET", "/settings", token).json()["data"];
  EXPECT_EQ(settings["audio"]["speakerNames"]["value"], "{\"0\": \"主播\"}");
  EXPECT_EQ(settings["app"]["theme"]["value"], "dark");
  EXPECT_EQ(settings["app"]["danmaku_room_url"]["value"], "https://x/1");

  const auto sync = [&](const std::string& method, const std::string& path, const Json& body) {
    return send(server.port(), method, "/api" + path, body.is_null() ? "" : body.dump(),
                {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}});
  };
  EXPECT_EQ(sync("GET", "/sync/status", nullptr).json()["data"]["migrated"], false);
  Json payload = Json::object();
  for (const char* key : {"sessions", "viewers", "questions", "transcripts", "bg_histories",
                          "danmaku_users", "danmaku_messages", "audio_settings", "app_settings"}) {
    payload[key] = Json::array();
  }
  payload["sessions"].push_back({{"id", 9007199254740993LL}, {"duration", 1.5}, {"n", nullptr}});
  Json missing = payload;
  missing.erase("app_settings");
  const auto refused = sync("POST", "/sync/migrate", missing);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.json()["data"]["success"], false);

  const Json result = sync("POST", "/sync/migrate", payload).json()["data"];
  EXPECT_EQ(result["success"], true);
  EXPECT_EQ(result["stats"]["sessions"], 1);
  const Json status = sync("GET", "/sync/status", nullptr).json()["data"];
  EXPECT_EQ(status["migrated"], true);
  EXPECT_TRUE(status["lastMigrationTime"].is_string());
  // The upload is kept as sent: a 64-bit id that no double can hold survives.
  const Json stored = Json::parse(server.dump_table("migrations"));
  EXPECT_EQ(Json::parse(stored[0]["payload"].get<std::string>())["sessions"][0]["id"],
            9007199254740993LL);
}

TEST_F(Backend, SwitchesChangeTheAnswersAndEveryRequestIsRecorded) {
  const std::string token = login();
  server.clear_requests();

  server.set_fail_status(401, "/sessions");
  EXPECT_EQ(call("POST", "/sessions", token, Json::object()).status, 401);
  EXPECT_EQ(call("GET", "/env", token).status, 200);
  server.set_fail_status(500);
  const auto failed = call("GET", "/env", token);
  EXPECT_EQ(failed.status, 500);
  EXPECT_TRUE(failed.json()["message"].is_string());
  server.set_fail_status(std::nullopt);

  server.set_non_json(true);
  const auto html = call("POST", "/auth/login", "", Json{{"account", "demo"}});
  EXPECT_EQ(html.content_type, "text/html; charset=utf-8");
  EXPECT_TRUE(Json::parse(html.body, nullptr, false).is_discarded());
  server.set_non_json(false);

  server.set_wrong_types(true);
  const auto wrong = call("POST", "/sessions", token, Json::object());
  EXPECT_EQ(wrong.status, 200);
  EXPECT_FALSE(wrong.json()["data"]["id"].is_number() || wrong.json()["data"]["id"].is_string());
  EXPECT_TRUE(wrong.json()["data"]["token"].is_number());
  server.set_wrong_types(false);

  server.set_canned_response("POST", "/auth/login", 400, R"({"error": "x"})");
  EXPECT_EQ(call("POST", "/auth/login", "", Json::object()).body, R"({"error": "x"})");
  server.clear_canned_responses();

  server.set_delay(300ms);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(call("GET", "/env", token).status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  server.set_delay(0ms);

  // Nothing the switches answered was stored.
  EXPECT_EQ(Json::parse(server.dump_table("sessions")).size(), 0u);

  const auto all = server.requests();
  ASSERT_EQ(all.size(), 7u);
  EXPECT_EQ(all[0].method, "POST");
  EXPECT_EQ(all[0].path, "/api/sessions");
  EXPECT_EQ(all[0].body, "{}");
  EXPECT_EQ(all[0].header("authorization"), "Bearer " + token);
  EXPECT_EQ(all[0].header("X-DEVICE-ID"), "0a:1b:2c:3d:4e:5f");
  EXPECT_FALSE(all[0].has_header("Cookie"));
  EXPECT_EQ(server.requests_to("GET", "/env").size(), 3u);

  // Requests from many threads at once are all answered and all recorded.
  server.clear_requests();
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back(
        [&, i] { call("GET", "/sessions?year=2025&month=" + std::to_string(i + 1), token); });
  }
  EXPECT_TRUE(server.wait_for_requests(8, 10s));
  for (auto& t : threads) t.join();
  ASSERT_EQ(server.requests_to("GET", "/sessions").size(), 8u);
  EXPECT_EQ(server.requests()[0].path, "/api/sessions");
  EXPECT_EQ(server.requests()[0].query.rfind("year=2025&month=", 0), 0u);
  EXPECT_FALSE(server.wait_for_requests(9, 50ms));
}

TEST(BackendStorage, HistoryTokensAndSettingsSurviveARestart) {
  const auto path =
      std::filesystem::temp_directory_path() /
      ("tarnwick-backend-" + std::to_string(tarnwick::platform::current_process_id()) + ".sqlite");
  std::filesystem::remove(path);
  std::string token;
  std::string sid;
  {
    BackendServer first(path.string());
    token = first.issue_token("demo");
    const auto headers = std::map<std::string, std::string>{{"Authorization", "Bearer " + token}};
    const Json session = send(first.port(), "POST", "/api/sessions", "{}", headers).json()["data"];
    sid = std::to_string(session["id"].get<long long>());
    send(first.port(), "POST", "/api/viewers",
         Json{{"name", "丙"}, {"session_id", session["id"]}}.dump(), headers);
    send(first.port(), "PUT", "/api/settings", R"({"app": {"theme": "dark"}})", headers);
    first.add_user("host2", "pw", 2, "第二位");
  }
  {
    BackendServer second(path.string());
    const auto headers = std::map<std::string, std::string>{{"Authorization", "Bearer " + token}};
    const auto viewers =
        send(second.port(), "GET", "/api/sessions/" + sid + "/viewers", "", headers);
    ASSERT_EQ(viewers.status, 200) << viewers.body;
    EXPECT_EQ(viewers.json()["data"][0]["name"], "丙");
    EXPECT_EQ(send(second.port(), "GET", "/api/settings", "", headers)
                  .json()["data"]["app"]["theme"]["value"],
              "dark");
    EXPECT_EQ(
        send(second.port(), "POST", "/api/auth/login", R"({"account": "host2", "password": "pw"})")
            .json()["data"]["user"]["id"],
        2);
    // The restart did not add a second dev user.
    EXPECT_EQ(Json::parse(second.dump_table("users")).size(), 2u);
  }
  std::filesystem::remove(path);
  std::filesystem::remove(path.string() + "-wal");
  std::filesystem::remove(path.string() + "-shm");
}

}  // namespace
}  // namespace tarnwick::fakes
