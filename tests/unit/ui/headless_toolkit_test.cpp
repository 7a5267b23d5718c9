#include "ui/headless/headless_toolkit.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/wait.hpp"

namespace tarnwick::ui {
namespace {

using namespace std::chrono_literals;

// Runs the toolkit's loop on this thread; a watchdog quits it should it not end by itself.
// Returns false when the watchdog had to step in. Waits (bounded) for `on_started` to finish,
// since it may outlast the loop.
bool run_bounded(HeadlessToolkit& toolkit, std::function<void()> on_started,
                 std::chrono::milliseconds bound = 10s) {
  struct Watch {
    std::mutex mutex;
    std::condition_variable cv;
    bool returned = false;
    bool fired = false;
    bool started_begun = false;
    bool started_done = false;
  };
  auto watch = std::make_shared<Watch>();
  std::thread watchdog([watch, &toolkit, bound] {
    std::unique_lock<std::mutex> lock(watch->mutex);
    if (!watch->cv.wait_for(lock, bound, [&] { return watch->returned; })) {
      watch->fired = true;
      toolkit.quit();
    }
  });
  toolkit.run(
      [watch, on_started] {
        {
          std::lock_guard<std::mutex> lock(watch->mutex);
          watch->started_begun = true;
        }
        on_started();
        std::lock_guard<std::mutex> lock(watch->mutex);
        watch->started_done = true;
        watch->cv.notify_all();
      },
      false);
  {
    std::unique_lock<std::mutex> lock(watch->mutex);
    watch->returned = true;
    watch->cv.notify_all();
    watch->cv.wait_for(lock, bound, [&] { return !watch->started_begun || watch->started_done; });
  }
  watchdog.join();
  return !watch->fired;
}

class TestBridge : public BridgeObject {
 public:
  explicit TestBridge(HeadlessToolkit& toolkit) : toolkit_(toolkit) {}

  std::vector<std::string> method_names() const override {
    return {"echo", "nothing", "fail", "fail_oddly", "wait_for_probe", "probe"};
  }

  Json call(const std::string& method, const Json& args) override {
    if (toolkit_.is_gui_thread()) on_gui_thread = true;
    if (method == "echo") return args;
    if (method == "nothing") return Json();
    if (method == "fail") throw std::runtime_error("boom: " + args.dump());
    if (method == "fail_oddly") throw 42;
    if (method == "wait_for_probe") {
      std::unique_lock<std::mutex> lock(mutex_);
      return cv_.wait_for(lock, 10s, [&] { return probed_; });
    }
    if (method == "probe") {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        probed_ = true;
      }
      cv_.notify_all();
      return "probed";
    }
    return "unreachable";
  }

  std::atomic<bool> on_gui_thread{false};

 private:
  HeadlessToolkit& toolkit_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool probed_ = false;
};

class HeadlessBridgeTest : public ::testing::Test {
 protected:
  std::shared_ptr<HeadlessWindow> make(std::vector<std::string> origins = {}) {
    WindowOptions options;
    options.title = "main";
    options.url = "https://app.test/index.html";
    options.bridge = bridge;
    options.bridge_origins = std::move(origins);
    return std::static_pointer_cast<HeadlessWindow>(toolkit.create_window(options));
  }

  HeadlessToolkit toolkit;
  std::shared_ptr<TestBridge> bridge = std::make_shared<TestBridge>(toolkit);
};

TEST_F(HeadlessBridgeTest, ResultsAndRejections) {
  auto window = make();
  struct Case {
    const char* method;
    Json args;
    bool ok;
    Json result;
    const char* error;
  };
  const Case cases[] = {
      {"echo", Json::parse(R"([1,"two",{"three":[3]},null])"), true,
       Json::parse(R"([1,"two",{"three":[3]},null])"), ""},
      {"echo", Json::array(), true, Json::array(), ""},
      {"nothing", Json::array(), true, nullptr, ""},
      {"fail", Json::array({7}), false, nullptr, "boom: [7]"},
      {"fail_oddly", Json::array(), false, nullptr, "unknown error"},
      {"no_such", Json::array(), false, nullptr, "unknown method: no_such"},
  };
  for (const auto& c : cases) {
    const auto reply = window->call_bridge(c.method, c.args);
    EXPECT_EQ(reply.ok, c.ok) << c.method << ": " << reply.error;
    EXPECT_EQ(reply.result, c.result) << c.method;
    EXPECT_EQ(reply.error, c.error) << c.method;
    EXPECT_FALSE(reply.id.is_null()) << c.method;
  }
  EXPECT_FALSE(bridge->on_gui_thread);
}

TEST_F(HeadlessBridgeTest, RefusedOriginIsRejectedAndLoggedOncePerOrigin) {
  testing::LogCapture log;
  auto window = make({"https://app.test"});
  EXPECT_TRUE(window->call_bridge("https://app.test/other", "echo", {1}).ok);
  EXPECT_TRUE(window->call_bridge("echo", {1}).ok);  // the page's own origin
  for (const char* page :
       {"https://evil.test/a", "https://evil.test/b", "http://app.test/", "file:///tmp/x.html"}) {
    const auto reply = window->call_bridge(page, "echo", {1});
    EXPECT_FALSE(reply.ok) << page;
    EXPECT_EQ(reply.error, kBridgeRefused) << page;
  }
  const auto lines = log.messages();
  const auto count = [&](const std::string& fragment) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.find(fragment) != std::string::npos;
    });
  };
  EXPECT_EQ(count("https://evil.test"), 1);
  EXPECT_EQ(count("http://app.test"), 1);
  EXPECT_EQ(count("null"), 1);
}

TEST_F(HeadlessBridgeTest, MessagesNotFromTheInitScriptAreRefused) {
  auto window = make();
  // Well formed but without the window's token: a frame that never got the init script.
  auto reply =
      window->post_bridge_message("https://app.test", R"({"id":9,"method":"echo","args":[]})");
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.id, 9);
  EXPECT_EQ(reply.error, kBridgeRefused);

  reply = window->post_bridge_message("https://app.test", "{{{");
  EXPECT_FALSE(reply.ok);
  EXPECT_TRUE(reply.id.is_null());

  reply = window->post_bridge_message("https://app.test", R"({"id":"q","method":"echo"})");
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.id, "q");
  EXPECT_NE(reply.error.find("malformed"), std::string::npos);
}

TEST_F(HeadlessBridgeTest, CallsOverlapAndRepliesArriveOnTheGuiThread) {
  auto window = make();
  BridgeReply first, second;
  std::atomic<int> done{0};
  std::atomic<bool> replies_on_gui{false};
  const bool ended = run_bounded(toolkit, [&] {
    std::thread a([&] {
      first = window->call_bridge("wait_for_probe", Json::array());
      ++done;
    });
    // The first call only returns true once the second has run alongside it.
    std::thread b([&] {
      second = window->call_bridge("probe", Json::array());
      ++done;
    });
    a.join();
    b.join();
    toolkit.post([&] { replies_on_gui = toolkit.is_gui_thread(); });
    testing::wait_until([&] { return replies_on_gui.load(); });
    toolkit.quit();
  });
  EXPECT_TRUE(ended);
  EXPECT_EQ(done, 2);
  EXPECT_TRUE(first.ok) << first.error;
  EXPECT_EQ(first.result, true);
  EXPECT_EQ(second.result, "probed");
  EXPECT_TRUE(replies_on_gui);
  EXPECT_FALSE(bridge->on_gui_thread);
}

TEST_F(HeadlessBridgeTest, WindowWithoutBridgeAnswersNothing) {
  WindowOptions options;
  options.html = "<p>x</p>";
  auto window = std::static_pointer_cast<HeadlessWindow>(toolkit.create_window(options));
  EXPECT_FALSE(window->has_bridge());
  EXPECT_TRUE(window->init_script().empty());
  EXPECT_FALSE(window->call_bridge("echo", {1}).ok);
  EXPECT_EQ(window->page_origin(), "null");
}

class HeadlessWindowTest : public ::testing::Test {
 protected:
  std::shared_ptr<HeadlessWindow> make(WindowOptions options = {}) {
    return std::static_pointer_cast<HeadlessWindow>(toolkit.create_window(options));
  }
  HeadlessToolkit toolkit;
};

TEST_F(HeadlessWindowTest, RecordsCallsAndKeepsState) {
  WindowOptions options;
  options.title = "overlay";
  options.hidden = true;
  options.html = "<p>start</p>";
  auto window = make(options);
  EXPECT_FALSE(window->visible());
  EXPECT_FALSE(window->on_top());
  EXPECT_EQ(window->html(), "<p>start</p>");

  window->show();
  window->set_on_top(true);
  window->load_url("https://a.test/x");
  window->hide();
  window->restore();
  window->set_on_top(false);
  window->evaluate_async("1 + 1", nullptr);
  window->load_html("<b>b</b>");
  window->destroy();
  window->show();  // after destroy: recorded, no effect

  const std::vector<std::string> expected = {
      "show",         "set_on_top:1",   "load_url:https://a.test/x", "hide",    "restore",
      "set_on_top:0", "evaluate:1 + 1", "load_html:<b>b</b>",        "destroy", "show"};
  EXPECT_EQ(window->calls(), expected);
  EXPECT_EQ(window->scripts(), std::vector<std::string>{"1 + 1"});
  EXPECT_TRUE(window->called("set_on_top:1"));
  EXPECT_FALSE(window->exists());
  EXPECT_FALSE(window->visible());
  EXPECT_EQ(window->title(), "overlay");
  EXPECT_EQ(window->html(), "<b>b</b>");
  EXPECT_FALSE(window->url());
  EXPECT_EQ(toolkit.find_window("overlay"), nullptr);
  EXPECT_EQ(toolkit.windows().size(), 1u);
}

TEST_F(HeadlessWindowTest, ScriptRules) {
  auto window = make();
  auto other = make();
  toolkit.add_script_rule("getDouyinSignature",
                          [](const std::string&) { return eval_value("toolkit-wide"); });
  window->add_script_rule("getDouyinSignature",
                          [](const std::string& script) { return eval_value("own:" + script); });
  window->add_script_rule(
      [](const std::string& s) { return s == "throw"; },
      [](const std::string&) -> EvalResult { throw std::runtime_error("ReferenceError: x"); });
  window->add_script_rule("answer", [](const std::string&) { return eval_value(1); });
  window->add_script_rule("answer", [](const std::string&) { return eval_value(2); });

  std::vector<EvalResult> results;
  std::atomic<bool> finished{false};
  std::thread worker([&] {
    for (const char* script : {"getDouyinSignature('x')", "throw", "answer", "unmatched"}) {
      results.push_back(window->evaluate(script, 1s));
    }
    results.push_back(other->evaluate("getDouyinSignature('y')", 1s));
    finished = true;
  });
  // The scripts are answered on the GUI thread (this one).
  EXPECT_TRUE(toolkit.run_until([&] { return finished.load(); }));
  worker.join();
  ASSERT_EQ(results.size(), 5u);
  EXPECT_EQ(results[0].value, "own:getDouyinSignature('x')");
  EXPECT_FALSE(results[1].ok);
  EXPECT_EQ(results[1].error, "ReferenceError: x");
  EXPECT_EQ(results[2].value, 2);  // the latest rule wins
  EXPECT_TRUE(results[3].ok);
  EXPECT_TRUE(results[3].value.is_null());
  EXPECT_EQ(results[4].value, "toolkit-wide");

  // The blocking form refuses on the GUI thread; the asynchronous one answers there.
  EXPECT_FALSE(window->evaluate("answer", 1s).ok);
  std::optional<EvalResult> async;
  bool on_gui = false;
  window->evaluate_async("answer", [&](EvalResult r) {
    on_gui = toolkit.is_gui_thread();
    async = std::move(r);
  });
  EXPECT_FALSE(async);  // not before the GUI thread gets to it
  EXPECT_TRUE(toolkit.run_until([&] { return async.has_value(); }));
  EXPECT_EQ(async->value, 2);
  EXPECT_TRUE(on_gui);

  window->destroy();
  std::thread late([&] { EXPECT_FALSE(window->evaluate("answer", 1s).ok); });
  late.join();
}

TEST_F(HeadlessWindowTest, ClosingHandlerDecides) {
  auto keep = make();
  auto close = make();
  auto plain = make();
  int asked = 0;
  keep->on_closing([&] {
    ++asked;
    return false;
  });
  close->on_closing([&] {
    ++asked;
    return true;
  });
  EXPECT_FALSE(keep->simulate_close());
  EXPECT_TRUE(keep->exists());
  EXPECT_TRUE(close->simulate_close());
  EXPECT_FALSE(close->exists());
  EXPECT_TRUE(plain->simulate_close());
  EXPECT_FALSE(plain->exists());
  EXPECT_EQ(asked, 2);
  EXPECT_FALSE(close->simulate_close());  // already gone: nothing asked
  EXPECT_EQ(asked, 2);
}

TEST_F(HeadlessWindowTest, LoadedHandlerAndAutoLoad) {
  auto window = make();
  int loaded = 0;
  window->on_loaded([&] { ++loaded; });
  window->simulate_loaded();
  EXPECT_EQ(loaded, 1);

  toolkit.set_auto_loaded(true);
  window->load_url("https://a.test/");
  EXPECT_EQ(loaded, 1);
  toolkit.process_pending();
  EXPECT_EQ(loaded, 2);

  WindowOptions options;
  options.url = "https://b.test/";
  auto second = make(options);
  int second_loaded = 0;
  second->on_loaded([&] { ++second_loaded; });
  toolkit.process_pending();
  EXPECT_EQ(second_loaded, 1);
}

TEST_F(HeadlessWindowTest, RunEndsWithTheLastWindowAndHandlersRunOnTheGuiThread) {
  auto first = make();
  auto second = make();
  std::atomic<bool> started_off_gui{false};
  bool closing_on_gui = false;
  second->on_closing([&] {
    closing_on_gui = toolkit.is_gui_thread();
    return true;
  });
  EXPECT_TRUE(run_bounded(toolkit, [&] {
    started_off_gui = !toolkit.is_gui_thread();
    first->destroy();
    EXPECT_TRUE(second->simulate_close());  // from this thread, carried to the GUI thread
  }));
  EXPECT_TRUE(started_off_gui);
  EXPECT_TRUE(closing_on_gui);
  EXPECT_FALSE(toolkit.running());
}

TEST_F(HeadlessWindowTest, PostBeforeRunAndQuitBeforeRun) {
  auto window = make();
  std::atomic<int> ran{0};
  std::thread poster([&] { toolkit.post([&] { ++ran; }); });
  poster.join();
  EXPECT_TRUE(run_bounded(toolkit, [&] {
    testing::wait_until([&] { return ran == 1; });
    toolkit.quit();
  }));
  EXPECT_EQ(ran, 1);

  toolkit.quit();
  bool started = false;
  EXPECT_TRUE(run_bounded(
      toolkit, [&] { started = true; }, 2s));
  EXPECT_FALSE(started);
  EXPECT_TRUE(window->exists());
}

TEST_F(HeadlessWindowTest, CreationAndDialogs) {
  WindowOptions both;
  both.url = "https://a.test";
  both.html = "<p></p>";
  EXPECT_THROW(toolkit.create_window(both), ToolkitError);

  toolkit.fail_window_creation("no display");
  try {
    toolkit.create_window({});
    ADD_FAILURE() << "created";
  } catch (const ToolkitError& e) {
    EXPECT_STREQ(e.what(), "no display");
  }
  toolkit.fail_window_creation(std::nullopt);
  auto window = make();

  EXPECT_FALSE(toolkit.confirm(*window, "退出", "确定吗？"));
  toolkit.set_confirm_answer(true);
  EXPECT_TRUE(toolkit.confirm(*window, "t", "m"));
  toolkit.set_confirm_handler(
      [](const std::string&, const std::string& message) { return message == "yes"; });
  EXPECT_FALSE(toolkit.confirm(*window, "t", "no"));
  EXPECT_FALSE(toolkit.open_file(*window, {{"Audio files", {"*.wav"}}}));
  toolkit.set_open_file_answer("/tmp/a.wav");
  EXPECT_EQ(toolkit.open_file(*window, {}), "/tmp/a.wav");
  const std::vector<std::string> expected = {"confirm:退出:确定吗？", "confirm:t:m", "confirm:t:no",
                                             "open_file:Audio files", "open_file:"};
  EXPECT_EQ(toolkit.dialogs(), expected);
}

// The core's waits, through the in-memory backend: what a worker asks of the GUI thread is done
// there, within its bound.
TEST_F(HeadlessWindowTest, ABlockingEvaluationWaitsForTheGuiThreadWithinItsBound) {
  auto window = make();
  std::atomic<bool> answered_on_gui{false};
  window->add_script_rule("answer", [&](const std::string&) {
    answered_on_gui = toolkit.is_gui_thread();
    return eval_value(7);
  });
  // The GUI thread (this one) does not turn: the wait ends with its bound.
  EvalResult late;
  std::thread worker([&] { late = window->evaluate("answer", 50ms); });
  worker.join();
  EXPECT_FALSE(late.ok);
  EXPECT_EQ(late.error, "evaluation timed out");
  toolkit.process_pending();  // the late answer finds nobody waiting

  EvalResult result;
  std::atomic<bool> done{false};
  std::thread second([&] {
    result = window->evaluate("answer", 10s);
    done = true;
  });
  EXPECT_TRUE(toolkit.run_until([&] { return done.load(); }));
  second.join();
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.value, 7);
  EXPECT_TRUE(answered_on_gui);

  // A window that goes ends what is still being evaluated in it.
  std::optional<EvalResult> pending;
  window->evaluate_async("answer", [&](EvalResult r) { pending = std::move(r); });
  window->destroy();
  toolkit.process_pending();
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->error, "window destroyed");
}

TEST_F(HeadlessWindowTest, AWindowAskedForOffTheGuiThreadIsBuiltThere) {
  std::shared_ptr<Window> created;
  std::string failure;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    WindowOptions options;
    options.title = "monitor";
    created = toolkit.create_window(options);
    toolkit.fail_window_creation("no display");
    try {
      toolkit.create_window(options);
    } catch (const ToolkitError& e) {
      failure = e.what();
    }
    done = true;
  });
  EXPECT_NE(toolkit.wait_for_window("monitor"), nullptr);
  EXPECT_TRUE(toolkit.run_until([&] { return done.load(); }));
  worker.join();
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(created, toolkit.find_window("monitor"));
  EXPECT_EQ(failure, "window creation failed: no display");
  EXPECT_EQ(toolkit.windows().size(), 1u);
}

TEST_F(HeadlessWindowTest, DialogWaitsEndWithTheLoopOrTheParent) {
  auto window = make();
  toolkit.set_confirm_answer(true);
  // The loop ends before it comes to the question: the wait ends with "no".
  std::atomic<int> answer{-1};
  EXPECT_TRUE(run_bounded(toolkit, [&] {
    toolkit.quit();
    answer = toolkit.confirm(*window, "t", "m") ? 1 : 0;
  }));
  EXPECT_EQ(answer, 0);

  // Its parent gone first, a question is answered "no" unasked.
  auto parent = make();
  std::atomic<bool> done{false};
  std::thread worker([&] {
    parent->destroy();
    answer = toolkit.confirm(*parent, "t", "gone") ? 1 : 0;
    done = true;
  });
  EXPECT_TRUE(toolkit.run_until([&] { return done.load(); }));
  worker.join();
  EXPECT_EQ(answer, 0);
  const auto dialogs = toolkit.dialogs();
  EXPECT_EQ(std::count(dialogs.begin(), dialogs.end(), "confirm:t:gone"), 0);
}

TEST_F(HeadlessWindowTest, FailedLoadsAndCrashesReachTheirHandlersNotTheLoadedOne) {
  auto window = make();
  int loaded = 0;
  std::vector<std::string> failed;
  std::vector<std::string> crashed;
  window->on_loaded([&] { ++loaded; });
  window->on_load_failed([&](const std::string& url, const std::string& error) {
    failed.push_back(url + " " + error);
  });
  window->on_page_crashed([&](const std::string& reason) { crashed.push_back(reason); });

  window->simulate_load_failed("http://127.0.0.1:9/", "Connection refused");
  EXPECT_TRUE(failed.empty());  // after the engine is through with the load
  toolkit.process_pending();
  EXPECT_EQ(failed, std::vector<std::string>{"http://127.0.0.1:9/ Connection refused"});
  EXPECT_EQ(loaded, 0);

  // The next load that finishes counts again.
  window->load_url("http://127.0.0.1:9/");
  window->simulate_loaded();
  EXPECT_EQ(loaded, 1);

  window->simulate_page_crashed("crashed");
  EXPECT_EQ(crashed, std::vector<std::string>{"crashed"});
  window->reload();
  EXPECT_TRUE(window->called("reload"));
}

}  // namespace
}  // namespace tarnwick::ui
