// Writes the fuzz targets' seed corpora from the fakes' own frames, streams and answers, so the
// fuzzers start from what the real peers send. Run from the build tree:
//   make_fuzz_seeds <source>/fuzz/corpus
// Every file is rewritten; the output is deterministic apart from ids, times and loopback ports.
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/base64.hpp"
#include "common/gzip.hpp"
#include "common/json_text.hpp"
#include "fakes/backend_server.hpp"
#include "fakes/installer_server.hpp"
#include "fakes/live_room_fake.hpp"
#include "fakes/speech_simulator.hpp"
#include "fakes/static_server.hpp"
#include "fakes/workflow_simulator.hpp"
#include "net/http_client.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace tarnwick;

fs::path g_root;

void put(const std::string& target, const std::string& name, const std::string& bytes) {
  const fs::path dir = g_root / target;
  fs::create_directories(dir);
  std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + (dir / name).string());
}

fakes::LiveViewer viewer(std::uint64_t id, std::string nickname, bool avatar = true) {
  fakes::LiveViewer v;
  v.id = id;
  v.short_id = id % 100000;
  v.nickname = std::move(nickname);
  v.sec_uid = "MS4wLjABAAAA" + std::to_string(id);
  if (avatar) v.avatar_urls = {"https://p3.example/aweme/100x100/" + std::to_string(id) + ".jpeg"};
  return v;
}

std::vector<std::string> push_frames() {
  using fakes::LiveEvent;
  using fakes::LiveFrame;
  std::vector<std::string> out;
  LiveFrame chats;
  chats.events = {LiveEvent::chat(7341001, viewer(1001, "小明"), "老师好", 1741338309),
                  LiveEvent::chat(7341002, viewer(1002, "Ann", false), "请问二次函数怎么学？"),
                  LiveEvent::chat(7341003, std::nullopt, "no user")};
  chats.need_ack = true;
  chats.internal_ext = "internal_src:dim|wss_push_room_id:646454278948";
  chats.log_id = 9001;
  out.push_back(fakes::build_push_frame(chats));
  LiveFrame mixed;
  mixed.events = {LiveEvent::gift(7341004, viewer(1003, "送礼"), "送出了小心心"),
                  LiveEvent::member(7341005, viewer(1004, "来了")),
                  LiveEvent::like(7341006, viewer(1005, "点赞"), 12),
                  LiveEvent::other(7341007, "WebcastRoomUserSeqMessage")};
  mixed.payload = LiveFrame::Payload::plain;
  mixed.payload_encoding = "none";
  out.push_back(fakes::build_push_frame(mixed));
  LiveFrame broken;
  LiveEvent undecodable = LiveEvent::chat(7341008, viewer(1006, "x"), "y");
  undecodable.raw_payload = std::string("\x0a\xff\xff", 3);
  undecodable.with_common = false;
  broken.events = {undecodable};
  out.push_back(fakes::build_push_frame(broken));
  LiveFrame empty;
  empty.payload = LiveFrame::Payload::empty;
  out.push_back(fakes::build_push_frame(empty));
  return out;
}

void asr_frames() {
  using fakes::SimUtterance;
  put("asr_frame_fuzz", "interim",
      fakes::sim_result_frame(2, false, {SimUtterance{"大家好", 0, 800, false}}));
  put("asr_frame_fuzz", "definite",
      fakes::sim_result_frame(3, false,
                              {SimUtterance{"大家好，", 0, 900, true},
                               SimUtterance{"歡迎來到直播間", 900, 2100, false}}));
  put("asr_frame_fuzz", "last", fakes::sim_result_frame(-4, true, {}));
  put("asr_frame_fuzz", "error", fakes::sim_error_frame(45000081, "waiting next packet timeout"));
}

// What a stream script sends, as one text.
std::string stream_text(const fakes::WorkflowScript& script) {
  std::string out;
  for (const auto& step : script.steps()) out += step.bytes;
  return out;
}

void workflow_streams() {
  using fakes::WorkflowScript;
  put("workflow_events_fuzz", "answer",
      stream_text(WorkflowScript()
                      .workflow_started()
                      .node_started()
                      .text_chunk("二次函数")
                      .ping()
                      .text_chunk("先看图像。")
                      .finished("二次函数先看图像。")));
  put("workflow_events_fuzz", "failed",
      stream_text(WorkflowScript().workflow_started().blank_line().failed("quota exceeded")));
  put("workflow_events_fuzz", "error_event",
      stream_text(WorkflowScript().workflow_started().error_event("model overloaded")));
  put("workflow_events_fuzz", "questions",
      stream_text(WorkflowScript().finished_with(
          Json{{"status", "succeeded"},
               {"outputs", {{"text", R"([{"question": "怎么学？", "viewer": "小明"}])"}}},
               {"error", nullptr}})));
  put("workflow_events_fuzz", "error_body",
      R"({"code": "invalid_param", "message": "inputs is required", "status": 400})");
}

void back_end_answers() {
  fakes::BackendServer server;
  net::HttpClient http;
  int n = 0;
  std::string token;
  const auto call = [&](const std::string& method, const std::string& path,
                        const Json& body = nullptr) {
    net::HttpRequest r;
    r.method = method;
    r.url = server.base_url() + path;
    r.headers = {{"Content-Type", "application/json"}, {"X-Device-ID", "0a:1b:2c:3d:4e:5f"}};
    if (!token.empty()) r.headers.push_back({"Authorization", "Bearer " + token});
    if (!body.is_null()) r.json_body(body);
    const auto answer = http.send(r);
    put("backend_json_fuzz", "answer-" + std::to_string(++n), std::string(1, '\0') + answer.body);
    return answer;
  };
  token = call("POST", "/auth/login", Json{{"account", "demo"}, {"password", "demo"}})
              .json()["data"]["token"]
              .get<std::string>();
  call("GET", "/env");
  const Json session = call("POST", "/sessions").json()["data"];
  call("GET", "/sessions?year=2026&month=12");
  const Json id = session["id"];
  call("POST", "/viewers", Json{{"session_id", id}, {"name", "小明"}});
  call("GET", "/sessions/" + id.dump() + "/viewers");
  call("GET", "/sessions/" + id.dump() + "/danmaku");
  call("GET", "/sync/status");
  call("GET", "/settings");
  call("GET", "/nowhere");
  put("backend_json_fuzz", "viewers",
      "\x01" + common::json_text(Json::array({{{"id", 1}, {"name", "小明"}, {"notes", "高三"}},
                                              {{"id", "2"}, {"name", nullptr}}}),
                                 false));
}

void old_database() {
  const fs::path path = fs::temp_directory_path() / "tarnwick-seed-old.db";
  fs::remove(path);
  sqlite3* db = nullptr;
  if (sqlite3_open(path.string().c_str(), &db) != SQLITE_OK)
    throw std::runtime_error("sqlite open");
  const char* schema = R"(
    CREATE TABLE sessions (id INTEGER PRIMARY KEY, start_time TEXT, duration REAL, note TEXT);
    INSERT INTO sessions VALUES (9007199254740993, '2024-05-01T10:00:00Z', 3600.5, NULL);
    CREATE TABLE viewers (id INTEGER PRIMARY KEY, session_id INTEGER, name TEXT, avatar BLOB);
    INSERT INTO viewers VALUES (1, 9007199254740993, '张三', x'00ff10');
    CREATE TABLE questions (id TEXT, text TEXT);
    CREATE TABLE transcripts (id INTEGER, viewer_id INTEGER, text TEXT);
    INSERT INTO transcripts VALUES (1, 1, '老师好');
    CREATE TABLE bg_history (id INTEGER, content TEXT);
    CREATE TABLE danmaku_users (user_id TEXT, username TEXT);
    CREATE TABLE danmaku_messages (id TEXT, content TEXT, timestamp INTEGER);
    INSERT INTO danmaku_messages VALUES ('m1', '666', -1);
    CREATE TABLE app_settings (key TEXT, value TEXT);
    INSERT INTO app_settings VALUES ('theme', 'dark');
  )";
  char* error = nullptr;
  if (sqlite3_exec(db, schema, nullptr, nullptr, &error) != SQLITE_OK) {
    const std::string text = error ? error : "?";
    sqlite3_free(error);
    sqlite3_close(db);
    throw std::runtime_error("sqlite: " + text);
  }
  sqlite3_close(db);
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  fs::remove(path);
  put("backend_json_fuzz", "old-database", "\x02" + bytes);
}

void call_messages() {
  const auto message = [](int id, const char* method, Json args) {
    return common::json_text(
        Json{{"id", id}, {"method", method}, {"args", std::move(args)}, {"token", "t0k3n"}}, false);
  };
  put("bridge_message_fuzz", "start",
      message(1, "start_transcription",
              Json::array({Json::array({0, "1"}), {{"0", "主播"}}, false, nullptr, nullptr, 7})));
  put("bridge_message_fuzz", "broadcast",
      message(2, "ws_broadcast", Json::array({"danmaku_clear", Json::object()})));
  put("bridge_message_fuzz", "origin", "https://app.example.com:8443/live?room=1#x");
  // bridge_args: a byte that picks the method, then the argument list.
  const char* lists[] = {"[]",        "[\"老师好\"]",         "[7, 1.5]",
                         "[-1, 3]",   "[null, {\"a\": [1]}]", "[\"2026\", \"12\", true]",
                         "{\"x\": 1}"};
  for (int i = 0; i < 7; ++i) {
    put("bridge_args_fuzz", "args-" + std::to_string(i),
        std::string(1, static_cast<char>(i * 7)) + lists[i]);
  }
}

// A download's address and the Content-Disposition the release host sent with it, one line each.
void release_downloads() {
  fakes::InstallerServer server;
  const std::pair<const char*, const char*> files[] = {
      {"/files/Tarnwick-2.0.0-windows.exe", ""},
      {"/dl", "attachment; filename=\"Setup 1.6.exe\""},
      {"/dl?os=mac", "attachment; filename*=UTF-8''%E5%AE%89%E8%A3%85.dmg"},
      {"/files/a.exe",
       "attachment; filename=\"fallback.exe\"; FILENAME*=UTF-8''%E5%AE%89%E8%A3%85%20v2.exe"},
      {"/evil", "attachment; filename=\"..\\..\\Windows\\evil.exe\""},
  };
  net::HttpClientOptions options;
  options.ca_file = server.ca_file();
  net::HttpClient http(options);
  int n = 0;
  for (const auto& [path, disposition] : files) {
    const std::string route(std::string(path).substr(0, std::string(path).find('?')));
    server.serve(route, fakes::InstallerFile{16, true, disposition});
    net::HttpRequest r;
    r.url = server.base_url() + path;
    const auto answer = http.send(r);
    put("content_disposition_fuzz", "download-" + std::to_string(++n),
        answer.effective_url + "\n" + answer.header("Content-Disposition").value_or(""));
  }
}

// The development front-end's index.html as its server sends it: the page the asset cache reads.
void frontend_index() {
  fakes::StaticServer server(TARNWICK_FRONTEND_DIR, 0);
  net::HttpClient http;
  net::HttpRequest r;
  r.url = server.base_url() + "/index.html";
  const auto answer = http.send(r);
  if (answer.status != 200)
    throw std::runtime_error("front-end index: " + std::to_string(answer.status));
  put("frontend_assets_fuzz", "index", answer.body);
  put("frontend_assets_fuzz", "hashed",
      R"(<link rel="stylesheet" href="/assets/index-4f1c2a.css"><script type="module" src="./assets/index-9b8e7d.js"></script>)"
      R"(<img src="/assets/../../etc/passwd"><script src="https://cdn.example/x.js"></script>)");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: make_fuzz_seeds <corpus directory>\n";
    return 2;
  }
  g_root = argv[1];
  try {
    asr_frames();
    const auto frames = push_frames();
    for (std::size_t i = 0; i < frames.size(); ++i) {
      put("push_frame_fuzz", "frame-" + std::to_string(i), frames[i]);
      // The hook script hands frames over as base64; the payloads inside are gzip.
      put("gunzip_fuzz", "base64-" + std::to_string(i), common::base64_encode(frames[i]));
    }
    put("gunzip_fuzz", "gzip", common::gzip_compress("{\"result\": {\"text\": \"大家好\"}}"));
    // monitor_hook: raw push bytes (the target hands them over as base64 itself), and the JSON
    // the monitors' pages post: a hook frame, a hook status and a WeChat console response.
    put("monitor_hook_fuzz", "frame", frames[0]);
    put("monitor_hook_fuzz", "hook-frame",
        common::json_text(Json{{"data", common::base64_encode(frames[1])}}, false));
    put("monitor_hook_fuzz", "hook-status",
        common::json_text(Json{{"status", "hooked"}, {"message", "已连接"}}, false));
    put("monitor_hook_fuzz", "wechat",
        common::json_text(
            Json{{"data",
                  {{"msgList", Json::array({{{"type", 1},
                                             {"nickname", "小明"},
                                             {"username", "wxid_1001"},
                                             {"headUrl", "https://wx.example/head/1001.jpg"},
                                             {"content", "老师好"},
                                             {"clientMsgId", "m-7341001"}},
                                            {{"type", 10000}, {"content", "系统消息"}}})}}}},
            false));
    put("push_frame_fuzz", "room-page",
        R"(<html><script>window.__ROOM__={"roomId":"7341338309999","web_rid":"646454278948"}</script></html>)");
    workflow_streams();
    back_end_answers();
    old_database();
    call_messages();
    release_downloads();
    frontend_index();
    put("dotenv_fuzz", "dev",
        "# development\nUSE_PROD=false\nws_port=8765\nexport "
        "DEV_SERVER_URL=\"http://localhost:3005/api\"\n"
        "VOLCENGINE_API_KEY='k e y' # note\nEMPTY=\n");
  } catch (const std::exception& e) {
    std::cerr << "make_fuzz_seeds: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
