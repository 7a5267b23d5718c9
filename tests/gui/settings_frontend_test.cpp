// The settings screen of the reference front-end in a real engine, on the facade and the
// back-end stand-in: devices and speaker names saved and restored, preferences, the test-file
// dialog, on-top and translucency of the real GTK window, the version, and an update found,
// downloaded over https with a progress bar, and cancelled.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/auth_service.hpp"
#include "bridge/transcription_api.hpp"
#include "channel/ws_service.hpp"
#include "fakes/backend_server.hpp"
#include "fakes/installer_server.hpp"
#include "fakes/static_server.hpp"
#include "gtk_fixture.hpp"
#include "net/http_client.hpp"
#include "platform/installer_calls.hpp"
#include "platform/os.hpp"
#include "support/wait.hpp"
#include "ui/gtk/gtk_toolkit.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using tarnwick::testing::wait_js;
using ::testing::HasSubstr;
using Json = nlohmann::ordered_json;

class TwoMicrophones : public speech::AudioDeviceList {
 public:
  int device_count() override { return 2; }
  speech::AudioDeviceInfo device_info(int index) override {
    return {index == 0 ? "USB Mic" : "Desk Mic", 0, 1, 0, 48000.0, false};
  }
  int wasapi_host_api_index() override { throw std::runtime_error("no WASAPI"); }
};

// Launching an installer fails here, so the download's last answer is visible on the page.
class NoLaunch : public platform::InstallerCalls {
 public:
  bool verify_authenticode(const std::filesystem::path&, std::string&) override { return true; }
  bool shell_open(const std::filesystem::path&, std::string& error) override {
    error = "not in tests";
    return false;
  }
  int run_command(const std::vector<std::string>&, std::string&) override { return 1; }
  std::string machine_arch() override { return "x86_64"; }
  [[noreturn]] void exit_now(int) override { std::abort(); }
};

class SettingsFrontend : public testing::GtkFixture {
 protected:
  void SetUp() override { start_toolkit("tarnwick-gui-settings-"); }
  void TearDown() override {
    platform::reset_os_for_testing();
    testing::GtkFixture::TearDown();
  }

  static std::string text_of(ui::Window& window, const std::string& script) {
    const auto result = window.evaluate(script, 2s);
    return result.ok && result.value.is_string() ? result.value.get<std::string>() : "";
  }
  static void run(ui::Window& window, const std::string& script) {
    ASSERT_TRUE(window.evaluate(script + "; true", 5s).ok) << script;
  }
  // Runs `fn` on the GUI thread until it answers true (bounded).
  bool on_gui_until(const std::function<bool()>& fn) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    return testing::wait_until(
        [&] {
          toolkit_->post([fn, done] {
            if (fn()) *done = true;
          });
          return done->load();
        },
        20s);
  }
};

TEST_F(SettingsFrontend, SettingsWindowsAndUpdates) {
  fakes::BackendServer backend;
  fakes::InstallerServer installers;
  fakes::StaticServer frontend(TARNWICK_FRONTEND_DIR, 0);
  installers.serve("/files/Tarnwick-2.0.0-windows.exe",
                   {12 * 1024 * 1024, true, "", 200, 1024 * 1024, 20ms});
  installers.serve("/files/slow-windows.exe", {64 * 1024 * 1024, true, "", 200, 1024 * 1024, 60ms});
  const auto asset = [&](const std::string& name, long long size) {
    return Json{{"AttachmentName", name},
                {"AttachmentDownloadUrl", installers.base_url() + "/files/" + name},
                {"AttachmentSize", size}};
  };
  backend.set_update_listing(Json{{"Response",
                                   {{"ReleasePageList",
                                     {{"Releases",
                                       {{{"TagName", "v2.0.0"},
                                         {"ReleaseAttachment",
                                          {asset("Tarnwick-2.0.0-windows.exe", 12 * 1024 * 1024),
                                           asset("slow-windows.exe", 64 * 1024 * 1024)}}}}}}}}}}
                                 .dump());

  bridge::BridgeOptions options;
  options.ws_port = 0;
  options.channel_uses_tls = [] { return false; };
  options.frontend_origins = {frontend.base_url()};
  options.server_url = backend.base_url();
  options.toolkit = toolkit_.get();
  options.audio_device_opener = [](bool loopback) -> std::unique_ptr<speech::AudioDeviceList> {
    if (loopback) return nullptr;
    return std::make_unique<TwoMicrophones>();
  };
  options.installer_calls = std::make_shared<NoLaunch>();
  net::HttpClientOptions trust;
  trust.ca_file = installers.ca_file();
  options.update_http = std::make_shared<net::HttpClient>(trust);
  bridge::TranscriptionAPI api(options);
  ASSERT_TRUE(api.ws().wait_until_ready(10s));
  ASSERT_EQ(api.auth().login_to_server("demo", "demo")["success"], true);

  auto window = toolkit_->create_window(
      testing::main_window_options(frontend.base_url(), api.ws().listening_port(), api.methods()));
  api.set_window(window);
  const auto result = [&] {
    return text_of(*window, "document.getElementById('settings-result').textContent");
  };

  drive([&] {
    ASSERT_TRUE(wait_js(*window, "document.getElementById('ws-status').classList.contains('on')"));
    ASSERT_TRUE(
        wait_js(*window, "document.getElementById('app-version').textContent === '版本 1.5.8'"));

    // Devices and speaker names, saved and restored.
    run(*window, "document.getElementById('load-devices').click()");
    ASSERT_TRUE(
        wait_js(*window, "document.querySelectorAll('#devices input.device').length === 2"));
    run(*window,
        "document.querySelectorAll('#devices input.device').forEach(c => c.checked = true);"
        "document.querySelector('#devices input.speaker[data-device=\"1\"]').value = '嘉宾'");
    run(*window, "document.getElementById('save-audio-settings').click()");
    ASSERT_TRUE(wait_js(
        *window, "document.getElementById('settings-result').textContent === '设备设置已保存'"))
        << result();
    EXPECT_THAT(backend.dump_table("settings"), HasSubstr("[0, 1]"));
    run(*window,
        "document.querySelectorAll('#devices input.device').forEach(c => c.checked = false);"
        "document.querySelectorAll('#devices input.speaker').forEach(s => s.value = '')");
    run(*window, "document.getElementById('load-audio-settings').click()");
    ASSERT_TRUE(wait_js(
        *window,
        "document.querySelectorAll('#devices input.device:checked').length === 2 && "
        "document.querySelector('#devices input.speaker[data-device=\"1\"]').value === '嘉宾'"))
        << result();

    // Preferences.
    run(*window,
        "document.getElementById('pref-theme').value = 'dark';"
        "document.getElementById('pref-font-size').value = '18';"
        "document.getElementById('save-app-settings').click()");
    ASSERT_TRUE(wait_js(*window,
                        "document.getElementById('settings-result').textContent === '偏好已保存'"));
    run(*window,
        "document.getElementById('pref-theme').value = 'light';"
        "document.getElementById('load-app-settings').click()");
    ASSERT_TRUE(wait_js(*window,
                        "document.getElementById('pref-theme').value === 'dark' && "
                        "document.body.classList.contains('dark')"))
        << result();

    // The test-file dialog.
    const auto media = dir_ / "talk.wav";
    std::ofstream(media) << "RIFF";
    run(*window, "document.getElementById('select-test-file').click()");
    ASSERT_TRUE(on_gui_until([&] { return ui::gtk_testing::dialog_open(*window); }));
    ASSERT_TRUE(
        on_gui_until([&] { return ui::gtk_testing::choose_file(*window, media.string()); }));
    ASSERT_TRUE(
        wait_js(*window, "document.getElementById('test-file').value === '" + media.string() + "'"))
        << result();

    // On top, on the real window.
    run(*window, "document.getElementById('window-on-top').click()");
    ASSERT_TRUE(on_gui_until([&] { return ui::gtk_testing::keep_above(*window) == true; }));
    run(*window, "document.getElementById('window-on-top').click()");
    ASSERT_TRUE(on_gui_until([&] { return ui::gtk_testing::keep_above(*window) == false; }));

    // Translucency needs a compositor: without one the page hears that it is not supported.
    toolkit_->post([] { ui::gtk_testing::set_composited(false); });
    run(*window, "document.getElementById('window-transparency').click()");
    ASSERT_TRUE(wait_js(
        *window,
        "document.getElementById('settings-result').textContent === '当前系统不支持窗口透明度'"));
    EXPECT_TRUE(on_gui_until([&] { return ui::gtk_testing::opacity(*window) == 1.0; }));
    toolkit_->post([] { ui::gtk_testing::set_composited(true); });
    run(*window, "document.getElementById('window-transparency').click()");
    ASSERT_TRUE(on_gui_until([&] {
      const auto o = ui::gtk_testing::opacity(*window);
      return o && *o > 0.84 && *o < 0.86;
    }));
    run(*window, "document.getElementById('window-transparency').click()");
    ASSERT_TRUE(on_gui_until([&] { return ui::gtk_testing::opacity(*window) == 1.0; }));
    toolkit_->post([] { ui::gtk_testing::set_composited(std::nullopt); });

    // An update (installers are chosen for Windows), downloaded with a progress bar.
    platform::set_os_for_testing(platform::Os::windows);
    run(*window, "document.getElementById('check-updates').click()");
    ASSERT_TRUE(wait_js(*window, "document.querySelectorAll('#update-assets button').length === 2"))
        << result();
    EXPECT_EQ(result(), "发现新版本 2.0.0");
    run(*window, "document.querySelectorAll('#update-assets button')[0].click()");
    ASSERT_TRUE(wait_js(
        *window, "document.getElementById('settings-result').textContent === '启动安装程序失败'"))
        << result();
    // The progress comes over the event channel and the answer over the bridge: the last
    // progress may arrive after the answer.
    EXPECT_TRUE(wait_js(*window, "document.getElementById('update-progress').value === 100"));
    EXPECT_THAT(text_of(*window, "document.getElementById('update-progress-text').textContent"),
                HasSubstr("100% · 12.0 MB / 12.0 MB"));

    // A slow one, cancelled on the way.
    run(*window, "document.querySelectorAll('#update-assets button')[1].click()");
    ASSERT_TRUE(wait_js(*window,
                        "(() => { const v = document.getElementById('update-progress').value;"
                        " return v > 0 && v < 100; })()"));
    run(*window, "document.getElementById('cancel-download').click()");
    ASSERT_TRUE(
        wait_js(*window, "document.getElementById('settings-result').textContent === '下载已取消'"))
        << result();
  });
}

}  // namespace
}  // namespace tarnwick
