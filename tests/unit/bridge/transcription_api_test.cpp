#include <gtest/gtest.h>

#include "bridge/transcription_api.hpp"
#include "channel/ws_service.hpp"
#include "presentation/overlay_service.hpp"
#include "ui/headless/headless_toolkit.hpp"

namespace tarnwick::bridge {
namespace {

BridgeOptions loopback_options() {
  BridgeOptions o;
  o.ws_port = 0;  // the OS picks, so tests never collide
  o.channel_uses_tls = [] { return false; };
  return o;
}

// Every bridge method the page can call: name, required count, defaulted count.
struct Row {
  const char* name;
  std::size_t required;
  std::size_t defaulted;
};
const Row kMethods[] = {
    {"start_websocket_server", 0, 0}, {"ws_broadcast", 2, 0},   {"get_platform", 0, 0},
    {"to_simplified", 1, 0},          {"toggle_overlay", 0, 0}, {"get_overlay_html", 0, 0},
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

TEST(TranscriptionAPI, TranscriptAndOverlayMethods) {
  auto o = loopback_options();
  ui::HeadlessToolkit toolkit;
  o.toolkit = &toolkit;
  TranscriptionAPI api(o);
  auto& t = *api.methods();
  EXPECT_EQ(t.call("to_simplified", Json::array({"測試"})), "测试");
  EXPECT_THROW(t.call("to_simplified", Json::array({1})), CallError);
  EXPECT_EQ(t.call("get_overlay_html", Json::array()),
            presentation::OverlayService::get_overlay_html());
  EXPECT_EQ(t.call("toggle_overlay", Json::array())["error"], "悬浮窗未初始化");
  api.overlay().precreate_hidden_window(nullptr);
  EXPECT_EQ(t.call("toggle_overlay", Json::array()), Json({{"visible", true}}));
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
}

}  // namespace
}  // namespace tarnwick::bridge
