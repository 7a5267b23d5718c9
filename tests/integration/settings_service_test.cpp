// The settings page's service against the back-end stand-in (stored forms, login rules, status
// rules) and against fake windows: the file dialog, on-top, and translucency per OS.
#include <map>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/auth_service.hpp"
#include "fakes/backend_server.hpp"
#include "platform/os.hpp"
#include "platform/window_appearance.hpp"
#include "presentation/settings_service.hpp"
#include "support/log_capture.hpp"
#include "ui/headless/headless_toolkit.hpp"

namespace tarnwick::presentation {
namespace {

using ::testing::ElementsAre;

class FakeAppearance : public platform::WindowAppearanceCalls {
 public:
  struct Win {
    unsigned long pid;
    bool visible;
    long style = 0;
    int alpha = -1;
  };
  std::map<platform::NativeHandle, Win> windows;
  bool enum_fails = false;
  std::vector<double> mac_alphas;

  std::vector<platform::NativeHandle> enum_windows() override {
    if (enum_fails) throw std::runtime_error("denied");
    std::vector<platform::NativeHandle> out;
    for (const auto& [h, w] : windows) out.push_back(h);
    return out;
  }
  unsigned long window_process_id(platform::NativeHandle h) override { return windows[h].pid; }
  unsigned long current_process_id() override { return 42; }
  bool is_window_visible(platform::NativeHandle h) override { return windows[h].visible; }
  long get_window_long(platform::NativeHandle h, int index) override {
    EXPECT_EQ(index, -20);
    return windows[h].style;
  }
  long set_window_long(platform::NativeHandle h, int, long value) override {
    return std::exchange(windows[h].style, value);
  }
  bool set_layered_window_attributes(platform::NativeHandle h, unsigned long key,
                                     unsigned char alpha, unsigned long flags) override {
    EXPECT_EQ(key, 0u);
    EXPECT_EQ(flags, 2u);
    windows[h].alpha = alpha;
    return true;
  }
  int set_visible_app_windows_alpha(double alpha) override {
    mac_alphas.push_back(alpha);
    return 2;
  }
};

class SettingsServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auth_ = std::make_unique<backend::AuthService>(server_.base_url());
    appearance_ = std::make_shared<FakeAppearance>();
    service_ = std::make_unique<SettingsService>(*auth_, &toolkit_, appearance_);
  }
  void TearDown() override { platform::reset_os_for_testing(); }
  void login() { auth_->set_auth_token(server_.issue_token("demo")); }
  Json last_put_body() {
    const auto puts = server_.requests_to("PUT", "/settings");
    return puts.empty() ? Json() : Json::parse(puts.back().body);
  }

  fakes::BackendServer server_;
  ui::HeadlessToolkit toolkit_;
  std::unique_ptr<backend::AuthService> auth_;
  std::shared_ptr<FakeAppearance> appearance_;
  std::unique_ptr<SettingsService> service_;
};

TEST_F(SettingsServiceTest, AudioSettingsRoundTripInTheirStoredForm) {
  EXPECT_EQ(service_->load_audio_settings(), "{}");  // not logged in: no request
  EXPECT_FALSE(service_->save_audio_settings(R"({"selectedDevices": [1]})"));
  EXPECT_TRUE(server_.requests().empty());

  login();
  EXPECT_EQ(service_->load_audio_settings(), R"({"selectedDevices": {}, "speakerNames": {}})");
  EXPECT_TRUE(service_->save_audio_settings(
      R"({"selectedDevices": [3, 5], "speakerNames": {"3": "主播"}})"));
  const auto puts = server_.requests_to("PUT", "/settings");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(
      puts[0].body,
      R"({"audio": {"selectedDevices": "[3, 5]", "speakerNames": "{\"3\": \"\\u4e3b\\u64ad\"}"}})");
  EXPECT_EQ(puts[0].header("Authorization").rfind("Bearer ", 0), 0u);
  EXPECT_EQ(service_->load_audio_settings(),
            R"({"selectedDevices": [3, 5], "speakerNames": {"3": "主播"}})");
  // A missing member is stored as an empty object.
  EXPECT_TRUE(service_->save_audio_settings(R"({"speakerNames": {}})"));
  EXPECT_EQ(last_put_body()["audio"]["selectedDevices"], "{}");
}

TEST_F(SettingsServiceTest, AppSettingsRoundTripInTheirStoredForm) {
  login();
  EXPECT_EQ(service_->load_app_settings(), "{}");
  EXPECT_TRUE(service_->save_app_settings(
      R"({"theme": "dark mode", "fontSize": 16, "compact": true, "lang": "中文", "blank": ""})"));
  EXPECT_EQ(last_put_body(), (Json{{"app",
                                    {{"theme", "dark mode"},
                                     {"fontSize", "16"},
                                     {"compact", "true"},
                                     {"lang", "中文"},
                                     {"blank", ""}}}}));
  EXPECT_EQ(
      service_->load_app_settings(),
      R"({"theme": "dark mode", "fontSize": 16, "compact": true, "lang": "中文", "blank": null})");
  EXPECT_FALSE(service_->save_app_settings("not json"));
}

TEST_F(SettingsServiceTest, AGivenTokenAndTheStatusRules) {
  const std::string token = server_.issue_token("demo");
  EXPECT_TRUE(service_->save_app_settings(R"({"a": 1})", token));
  EXPECT_EQ(server_.requests_to("PUT", "/settings").back().header("Authorization"),
            "Bearer " + token);
  EXPECT_EQ(service_->load_app_settings(token), R"({"a": 1})");

  // Items of the app group may be plain texts, and a body without `data` is the settings itself.
  server_.set_canned_response("GET", "/settings", 200,
                              R"({"app": {"x": "[1, 2]", "y": {"value": "oops"}}})");
  EXPECT_EQ(service_->load_app_settings(token), R"({"x": [1, 2], "y": "oops"})");
  server_.clear_canned_responses();

  testing::LogCapture log;
  server_.set_canned_response("PUT", "/settings", 201, R"({"code": 201})");
  EXPECT_FALSE(service_->save_app_settings(R"({"a": 1})", token));
  server_.clear_canned_responses();
  server_.revoke_tokens();
  EXPECT_FALSE(service_->save_app_settings(R"({"a": 1})", token));
  EXPECT_EQ(service_->load_audio_settings(token), "{}");
  EXPECT_TRUE(log.contains("☁️ [保存] Token 失效"));
  EXPECT_TRUE(log.contains("☁️ [加载] Token 失效"));
}

TEST_F(SettingsServiceTest, FileDialogAndOnTopUseTheMainWindow) {
  testing::LogCapture log;
  EXPECT_EQ(service_->select_file(), "");
  EXPECT_TRUE(log.contains("窗口未初始化"));
  EXPECT_FALSE(service_->set_window_on_top(true));
  EXPECT_TRUE(log.contains("⚠️ 窗口对象未初始化"));

  ui::WindowOptions options;
  options.title = "main";
  auto window = std::static_pointer_cast<ui::HeadlessWindow>(toolkit_.create_window(options));
  service_->set_window(window);
  toolkit_.set_open_file_answer("/tmp/talk.mp4");
  EXPECT_EQ(service_->select_file(), "/tmp/talk.mp4");
  EXPECT_THAT(toolkit_.dialogs(),
              ElementsAre("open_file:视频文件 (*.mp4;*.mov;*.avi;*.mkv),音频文件 "
                          "(*.wav;*.mp3;*.m4a),所有文件 (*.*)"));
  toolkit_.set_open_file_answer(std::nullopt);
  EXPECT_EQ(service_->select_file(), "");

  login();
  EXPECT_TRUE(service_->set_window_on_top(true));
  EXPECT_TRUE(window->on_top());
  EXPECT_EQ(last_put_body(), (Json{{"app", {{"window_on_top", "true"}}}}));
  EXPECT_TRUE(service_->set_window_on_top(false));
  EXPECT_FALSE(window->on_top());
}

TEST_F(SettingsServiceTest, TransparencyOnWindowsChangesTheProgramsShownWindows) {
  platform::set_os_for_testing(platform::Os::windows);
  appearance_->windows = {
      {1, {42, true, 0x100}}, {2, {42, true}}, {3, {42, false}}, {4, {7, true}}};
  EXPECT_TRUE(service_->set_window_transparency(true));
  EXPECT_EQ(appearance_->windows[1].alpha, 217);
  EXPECT_EQ(appearance_->windows[1].style, 0x100 | 0x80000);
  EXPECT_EQ(appearance_->windows[2].alpha, 217);
  EXPECT_EQ(appearance_->windows[3].alpha, -1);
  EXPECT_EQ(appearance_->windows[4].alpha, -1);
  EXPECT_TRUE(service_->set_window_transparency(false));
  EXPECT_EQ(appearance_->windows[1].alpha, 255);
  EXPECT_EQ(appearance_->windows[1].style, 0x100 | 0x80000);  // stays layered, opaque

  testing::LogCapture log;
  appearance_->enum_fails = true;
  EXPECT_FALSE(service_->set_window_transparency(true));
  EXPECT_TRUE(log.contains("[Windows] 查找窗口失败: denied"));
  EXPECT_TRUE(log.contains("[Windows] 未找到任何窗口"));
}

TEST_F(SettingsServiceTest, TransparencyOnMacosAndThroughTheToolkit) {
  platform::set_os_for_testing(platform::Os::macos);
  EXPECT_TRUE(service_->set_window_transparency(true));
  EXPECT_TRUE(service_->set_window_transparency(false));
  EXPECT_THAT(appearance_->mac_alphas, ElementsAre(0.85, 1.0));

  platform::set_os_for_testing(platform::Os::other);
  ui::WindowOptions shown;
  shown.title = "main";
  ui::WindowOptions hidden;
  hidden.title = "overlay";
  hidden.hidden = true;
  auto main = std::static_pointer_cast<ui::HeadlessWindow>(toolkit_.create_window(shown));
  auto overlay = std::static_pointer_cast<ui::HeadlessWindow>(toolkit_.create_window(hidden));
  EXPECT_TRUE(service_->set_window_transparency(true));
  EXPECT_DOUBLE_EQ(main->opacity(), 0.85);
  EXPECT_DOUBLE_EQ(overlay->opacity(), 1.0);
  EXPECT_TRUE(service_->set_window_transparency(false));
  EXPECT_DOUBLE_EQ(main->opacity(), 1.0);

  testing::LogCapture log;
  toolkit_.set_composited(false);
  EXPECT_FALSE(service_->set_window_transparency(true));
  EXPECT_DOUBLE_EQ(main->opacity(), 1.0);
  EXPECT_TRUE(log.contains("窗口透明度不支持当前平台: "));
}

}  // namespace
}  // namespace tarnwick::presentation
