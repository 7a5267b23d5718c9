// The subtitle overlay in a real engine under Xvfb: the service's redraws reach the page, markup
// in speech shows as typed, and on the whole program the speech service's lines reach both the
// reference front-end and the overlay window.
#include <stdlib.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "bridge/transcription_api.hpp"
#include "channel/ws_service.hpp"
#include "fakes/backend_server.hpp"
#include "fakes/speech_simulator.hpp"
#include "fakes/static_server.hpp"
#include "gtk_fixture.hpp"
#include "presentation/overlay_service.hpp"
#include "speech/recording_service.hpp"
#include "support/wait.hpp"
#include "support/wav.hpp"
#include "ui/gtk/gtk_toolkit.hpp"

namespace tarnwick::presentation {
namespace {

using namespace std::chrono_literals;
using tarnwick::testing::wait_js;

class OverlayPageTest : public testing::GtkFixture {
 protected:
  void SetUp() override { start_toolkit("tarnwick-overlay-gui-"); }
};

TEST_F(OverlayPageTest, AStyleReachesThePageAtOnceAndMarkupStaysLiteral) {
  channel::WSService ws(0, [] { return false; });
  OverlayService overlay(ws, toolkit_.get());
  std::vector<speech::TranscriptLine> lines = {{"id1", "2025-03-07 09:05:01", "主播", "一"},
                                               {"id2", "2025-03-07 09:05:02", "主播", "<i>二</i>"},
                                               {"id3", "2025-03-07 09:05:03", "主播", "三"}};
  overlay.set_transcript_fn([&](std::size_t) { return lines; });
  overlay.precreate_hidden_window(nullptr);
  const auto window = overlay.overlay_window();
  ASSERT_NE(window, nullptr);
  drive([&] {
    ASSERT_TRUE(testing::wait_until(
        [&] {
          const auto r = window->evaluate("document.getElementById('content') !== null", 2s);
          return r.ok && r.value == true;
        },
        20s));
    ASSERT_EQ(overlay.toggle_overlay(), Json({{"visible", true}}));
    const Json set = overlay.set_overlay_style(Json{{"font_size", 30},
                                                    {"text_color", "rgb(255, 204, 0)"},
                                                    {"outline_color", "#000"},
                                                    {"background_opacity", 0.5},
                                                    {"lines", 2},
                                                    {"align", "right"}});
    ASSERT_EQ(set["success"], true) << set.dump();
    ASSERT_TRUE(testing::wait_until(
        [&] {
          const auto r = window->evaluate("getComputedStyle(document.body).fontSize", 2s);
          return r.ok && r.value == "30px";
        },
        10s));
    EXPECT_EQ(eval(*window, "getComputedStyle(document.body).backgroundColor"),
              "rgba(26, 26, 26, 0.5)");
    ASSERT_TRUE(testing::wait_until(
        [&] {
          const auto r = window->evaluate("document.querySelectorAll('#content .line').length", 2s);
          return r.ok && r.value == 2;
        },
        10s));
    EXPECT_EQ(eval(*window, "getComputedStyle(document.querySelector('.line')).color"),
              "rgb(255, 204, 0)");
    EXPECT_EQ(eval(*window, "getComputedStyle(document.getElementById('content')).textAlign"),
              "right");
    // Two lines kept, and the markup in them is text.
    EXPECT_EQ(eval(*window, "document.querySelector('#content .line').textContent"),
              "[主播]: <i>二</i>");
    EXPECT_EQ(eval(*window, "document.querySelectorAll('#content i').length"), 0);
  });
}

TEST_F(OverlayPageTest, RedrawsShowLinesAndPendingTextLiterally) {
  channel::WSService ws(0, [] { return false; });
  OverlayService overlay(ws, toolkit_.get());
  std::vector<speech::TranscriptLine> lines = {
      {"id1", "2025-03-07 09:05:01", "<b>主播</b>", "a < b && c > d"},
      {"id2", "2025-03-07 09:05:02", "嘉宾", "<img src=x onerror=\"window.hacked=1\">"},
  };
  overlay.set_transcript_fn([&](std::size_t) { return lines; });
  overlay.precreate_hidden_window(nullptr);
  const auto window = overlay.overlay_window();
  ASSERT_NE(window, nullptr);

  drive([&] {
    // The page as created: the waiting text.
    ASSERT_TRUE(testing::wait_until(
        [&] {
          const auto r = window->evaluate("document.getElementById('content') !== null", 2s);
          return r.ok && r.value == true;
        },
        20s));
    EXPECT_EQ(eval(*window, "document.getElementById('content').textContent"), "等待语音输入...");
    EXPECT_EQ(eval(*window, "document.title"), "实时字幕");

    ASSERT_EQ(overlay.toggle_overlay(), Json({{"visible", true}}));
    overlay.update_overlay_with_pending(speech::PendingLine{"主播", "</div><script>x</script>"});
    ASSERT_TRUE(testing::wait_until(
        [&] {
          const auto r = window->evaluate("document.querySelectorAll('#content .line').length", 2s);
          return r.ok && r.value == 3;
        },
        10s));
    EXPECT_EQ(eval(*window,
                   "Array.from(document.querySelectorAll('#content .line'))"
                   ".map(function (d) { return d.textContent; })"),
              Json::array({"[<b>主播</b>]: a < b && c > d",
                           "[嘉宾]: <img src=x onerror=\"window.hacked=1\">",
                           "[主播]: </div><script>x</script>..."}));
    EXPECT_EQ(eval(*window, "document.querySelectorAll('b, img, script').length"), 0);
    EXPECT_EQ(eval(*window, "typeof window.hacked"), "undefined");

    // Nothing left to show: the waiting text again.
    lines.clear();
    overlay.update_overlay_with_pending(std::nullopt);
    ASSERT_TRUE(testing::wait_until(
        [&] {
          const auto r =
              window->evaluate("document.querySelectorAll('#content .empty').length", 2s);
          return r.ok && r.value == 1;
        },
        10s));
    EXPECT_EQ(eval(*window, "document.getElementById('content').textContent"), "等待语音输入...");
    window->destroy();
  });
}

// A host's path on the program as built: log in on the reference front-end, start a broadcast,
// show the overlay, transcribe a test file through the speech-service stand-in. The lines reach
// the page's transcript and the overlay window's own page.
TEST_F(OverlayPageTest, SpeechLinesReachTheFrontEndAndTheOverlayWindow) {
  std::filesystem::create_directories(dir_);
  const auto wav = dir_ / "speech.wav";
  testing::write_tone_wav(wav);

  fakes::BackendServer backend;
  fakes::SpeechSimulator speech;
  speech.set_script({
      fakes::SimStep::result_after(1, {fakes::SimUtterance{"直播", 0, 300, false}}),
      fakes::SimStep::result_after(2, {fakes::SimUtterance{"直播开始了。", 0, 500, true}}),
      fakes::SimStep::result_after(0,
                                   {fakes::SimUtterance{"直播开始了。", 0, 500, true},
                                    fakes::SimUtterance{"歡迎大家", 600, 1000, true}},
                                   true)
          .at(fakes::SimStep::When::after_end_of_stream),
  });
  fakes::StaticServer frontend(TARNWICK_FRONTEND_DIR, 0);

  bridge::BridgeOptions options;
  options.ws_port = 0;
  options.channel_uses_tls = [] { return false; };
  options.frontend_origins = {frontend.base_url()};
  options.toolkit = toolkit_.get();
  options.server_url = backend.base_url();
  options.transcription_clients = speech::speech_service_clients([&] {
    return speech::SpeechEndpoint{"gui-speech-key", speech.url()};
  });
  bridge::TranscriptionAPI api(options);
  ASSERT_TRUE(api.ws().wait_until_ready(10s));

  // As the start-up does on this system: the main window, then the overlay made hidden.
  const auto page = toolkit_->create_window(
      testing::main_window_options(frontend.base_url(), api.ws().listening_port(), api.methods()));
  api.set_window(page);
  api.overlay().precreate_hidden_window([&] { return api._app_closing.load(); });
  const auto overlay = api.overlay().overlay_window();
  ASSERT_NE(overlay, nullptr);

  drive(
      [&] {
        ASSERT_TRUE(
            wait_js(*page, "document.getElementById('ws-status').classList.contains('on')"));
        page->evaluate(
            "document.getElementById('login-account').value = 'demo';"
            "document.getElementById('login-password').value = 'demo';"
            "document.getElementById('login-form').requestSubmit(); true",
            2s);
        ASSERT_TRUE(wait_js(*page,
                            "!document.getElementById('live-panel').hidden &&"
                            " !document.getElementById('start-broadcast').disabled"));
        click(*page, "start-broadcast");
        ASSERT_TRUE(wait_js(*page, "!document.getElementById('end-broadcast').disabled"));

        click(*page, "toggle-overlay");
        ASSERT_TRUE(testing::wait_until([&] { return api.overlay().overlay_visible(); }));
        // Shown is not loaded: the hidden window may still be fetching its page.
        ASSERT_TRUE(wait_js(*overlay, "document.getElementById('content') !== null"));
        EXPECT_EQ(eval(*overlay, "document.getElementById('content').textContent"),
                  "等待语音输入...");

        page->evaluate(
            "document.getElementById('test-mode').checked = true;"
            "document.getElementById('test-file').value = " +
                Json(wav.string()).dump() +
                ";"
                "document.getElementById('viewer-name').value = '字幕观众'; true",
            2s);
        click(*page, "start-transcription");

        ASSERT_TRUE(wait_js(*page, "document.querySelectorAll('#transcript li').length === 2"))
            << eval(*page, "document.getElementById('transcription-result').textContent");
        EXPECT_EQ(eval(*page,
                       "Array.from(document.querySelectorAll('#transcript li'))"
                       ".map(function (li) { return li.lastChild.textContent; })"),
                  Json::array({"直播开始了。", "欢迎大家"}));

        const std::string overlay_lines =
            "Array.from(document.querySelectorAll('#content .line'))"
            ".map(function (d) { return d.textContent; })";
        const Json expected = Json::array({"[测试音频]: 直播开始了。", "[测试音频]: 欢迎大家"});
        ASSERT_TRUE(testing::wait_until(
            [&] {
              const auto r = overlay->evaluate(overlay_lines, 2s);
              return r.ok && r.value == expected;
            },
            20s))
            << eval(*overlay, "document.getElementById('content').textContent");
        EXPECT_EQ(eval(*overlay, "document.querySelectorAll('#content .empty').length"), 0);

        overlay->destroy();
        page->destroy();
      },
      90s);

  ASSERT_EQ(speech.connection_count(), 1u);
  EXPECT_TRUE(speech.connections()[0].violations.empty())
      << ::testing::PrintToString(speech.connections()[0].violations);
  EXPECT_TRUE(
      testing::wait_until([&] { return backend.requests_to("POST", "/transcripts").size() == 2; }));
}

}  // namespace
}  // namespace tarnwick::presentation
