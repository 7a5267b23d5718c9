#include <future>

#include <gtest/gtest.h>

#include "bridge/transcription_api.hpp"
#include "channel/ws_service.hpp"
#include "ui/headless/headless_toolkit.hpp"

namespace tarnwick::bridge {
namespace {

BridgeOptions loopback_options() {
  BridgeOptions o;
  o.ws_port = 0;  // the OS picks, so tests never collide
  o.channel_uses_tls = [] { return false; };
  o.server_url = "http://127.0.0.1:9/api";  // nothing listens: every back-end call fails fast
  return o;
}

// Every bridge method the page can call: name, required count, defaulted count.
struct Row {
  const char* name;
  std::size_t required;
  std::size_t defaulted;
};
const Row kMethods[] = {
    {"start_websocket_server", 0, 0}, {"ws_broadcast", 2, 0},     {"get_platform", 0, 0},
    {"start_danmaku", 1, 0},          {"stop_danmaku", 0, 0},     {"get_danmaku_status", 0, 0},
    {"get_douyin_signature", 2, 0},   {"save_danmaku_url", 1, 0}, {"get_saved_danmaku_url", 0, 0},
    {"mark_danmaku_user_read", 1, 0},
};

TEST(TranscriptionAPI, MethodTableMatchesTheContract) {
  TranscriptionAPI api(loopback_options());
  std::vector<std::string> expected;
  for (const Row& row : kMethods) {
    expected.push_back(row.name);
    const MethodSpec* spec = api.methods()->find(row.name);
    ASSERT_NE(spec, nullptr) << row.name;
    std::size_t required = 0, defaulted = 0;
    for (const auto& p : spec->params) (p.default_value ? defaulted : required)++;
    EXPECT_EQ(required, row.required) << row.name;
    EXPECT_EQ(defaulted, row.defaulted) << row.name;
  }
  std::vector<std::string> names = api.methods()->method_names();
  std::sort(names.begin(), names.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
}

TEST(TranscriptionAPI, MethodsAnswerThroughTheTable) {
  TranscriptionAPI api(loopback_options());
  auto& t = *api.methods();
  EXPECT_EQ(t.call("get_platform", Json::array()), "linux");
  EXPECT_TRUE(t.call("ws_broadcast", Json::array({"x", {{"a", 1}}})).is_null());
  EXPECT_TRUE(t.call("start_websocket_server", Json::array()).is_null());
  EXPECT_THROW(t.call("ws_broadcast", Json::array({"x"})), CallError);
  EXPECT_THROW(t.call("ws_broadcast", Json::array({1, {}})), CallError);
}

TEST(TranscriptionAPI, WindowPropagation) {
  TranscriptionAPI api(loopback_options());
  ui::HeadlessToolkit toolkit;
  ui::WindowOptions o;
  o.title = "Tarnwick";
  o.url = "http://localhost:5173";
  auto first = toolkit.create_window(o);
  api.set_window(first);
  EXPECT_EQ(api.window(), first);
  api.set_window(nullptr);
  EXPECT_EQ(api.window(), nullptr);

  // The comment service signs through the page of the window it was handed.
  auto page = std::dynamic_pointer_cast<ui::HeadlessWindow>(first);
  page->add_script_rule("getDouyinSignature",
                        [](const std::string&) { return ui::eval_value("signed"); });
  const Json args = Json::array({"7318000000000000001", "7512345678901234567"});
  auto ask = [&] {
    return std::async(std::launch::async,
                      [&] { return api.methods()->call("get_douyin_signature", args); })
        .get();
  };
  EXPECT_EQ(ask(), "signed");
  EXPECT_EQ(api.methods()->call("get_danmaku_status", Json::array())["connection_state"],
            "stopped");
}

}  // namespace
}  // namespace tarnwick::bridge
