// The AI screens of the reference front-end in a real engine, on the facade, the event channel,
// the back-end stand-in and the workflow simulator: a question found in the transcript, its
// quick and expanded answers streaming into the page, the viewer's background, and the
// self-service Q&A box.
#include <stdlib.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ai/ai_answer_service.hpp"
#include "ai/ai_background_service.hpp"
#include "ai/transcript_source.hpp"
#include "backend/auth_service.hpp"
#include "bridge/transcription_api.hpp"
#include "channel/ws_service.hpp"
#include "fakes/backend_server.hpp"
#include "fakes/static_server.hpp"
#include "fakes/workflow_simulator.hpp"
#include "gtk_fixture.hpp"
#include "support/wait.hpp"
#include "ui/gtk/gtk_toolkit.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using tarnwick::testing::wait_js;
using ::testing::HasSubstr;

class AiFrontend : public testing::GtkFixture {
 protected:
  void SetUp() override { start_toolkit("tarnwick-gui-ai-"); }

  static std::string text_of(ui::Window& window, const std::string& id) {
    const auto result = window.evaluate("document.getElementById('" + id + "').textContent", 2s);
    return result.ok && result.value.is_string() ? result.value.get<std::string>() : "";
  }
};

TEST_F(AiFrontend, QuestionsAnswersBackgroundAndQaStreamIntoThePage) {
  fakes::BackendServer backend;
  fakes::WorkflowSimulator workflows;
  workflows.set_plausible(true, {2, 5ms});
  backend.set_env(workflows.env());
  fakes::StaticServer frontend(TARNWICK_FRONTEND_DIR, 0);

  bridge::BridgeOptions options;
  options.ws_port = 0;
  options.channel_uses_tls = [] { return false; };
  options.frontend_origins = {frontend.base_url()};
  options.server_url = backend.base_url();
  auto transcript = std::make_shared<ai::MemoryTranscript>();
  options.ai_transcript = transcript;
  bridge::TranscriptionAPI api(options);
  ASSERT_TRUE(api.ws().wait_until_ready(10s));
  // What the login and the recording service would provide.
  ASSERT_EQ(api.auth().login_to_server("demo", "demo")["success"], true);
  api.answers().set_is_running_fn([] { return true; });
  api.backgrounds().set_is_running_fn([] { return true; });
  transcript->append({"transcript_1", "2025-03-07 09:05:01", "主播", "今天讲报名流程"});
  transcript->append({"transcript_2", "2025-03-07 09:05:09", "观众", "零基础可以报名吗？"});

  auto window = toolkit_->create_window(
      testing::main_window_options(frontend.base_url(), api.ws().listening_port(), api.methods()));

  drive([&] {
    ASSERT_TRUE(wait_js(*window, "document.getElementById('ws-status').classList.contains('on')"));

    // A question found in the transcript appears in the list; its answer streams in two phases.
    window->evaluate("document.getElementById('extract-question').click(), true", 2s);
    ASSERT_TRUE(wait_js(*window, "document.querySelector('#questions li.question')"));
    EXPECT_THAT(text_of(*window, "questions"), HasSubstr("零基础可以报名吗？"));
    window->evaluate("document.querySelector('#questions li.question button').click(), true", 2s);
    ASSERT_TRUE(wait_js(*window,
                        "(() => { const e = document.querySelector('#questions .expanded');"
                        " return e.textContent.includes('展开来说') &&"
                        " !e.classList.contains('streaming'); })()"));
    const auto quick =
        window->evaluate("document.querySelector('#questions .quick').textContent", 2s);
    ASSERT_TRUE(quick.ok);
    EXPECT_THAT(quick.value.get<std::string>(), HasSubstr("简要回答"));
    const auto expanded =
        window->evaluate("document.querySelector('#questions .expanded').textContent", 2s);
    EXPECT_THAT(expanded.value.get<std::string>(), HasSubstr(quick.value.get<std::string>()));

    // The viewer's background, first version of the history.
    window->evaluate("document.getElementById('extract-background').click(), true", 2s);
    ASSERT_TRUE(wait_js(*window, "document.getElementById('bg-position').textContent === '1 / 1'"));
    EXPECT_THAT(text_of(*window, "bg-text"), HasSubstr("零基础可以报名吗？"));

    // The self-service answer grows in the box and ends complete.
    window->evaluate(
        "document.getElementById('qa-question').value = '如何备考';"
        "document.getElementById('qa-form').requestSubmit(); true",
        2s);
    ASSERT_TRUE(wait_js(*window,
                        "(() => { const e = document.getElementById('qa-answer');"
                        " return e.textContent.includes('小例子验证') &&"
                        " !e.classList.contains('streaming'); })()"));
    EXPECT_THAT(text_of(*window, "qa-answer"), HasSubstr("如何备考"));
  });

  // Every task reached its own workflow with that workflow's inputs.
  std::vector<std::string> seen;
  for (const auto& r : workflows.requests()) {
    EXPECT_EQ(r.status, 200) << r.rejection;
    if (r.workflow) seen.push_back(fakes::to_string(*r.workflow));
  }
  EXPECT_EQ(seen,
            (std::vector<std::string>{"question", "answer", "answer", "background", "ai_qa"}));
}

}  // namespace
}  // namespace tarnwick
