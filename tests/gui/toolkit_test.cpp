// The GTK backend in a real engine under Xvfb. Pages come from load_html with a base address;
// the only network is one loopback port that never answers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gtk_fixture.hpp"
#include "support/wait.hpp"
#include "ui/bridge_host.hpp"
#include "ui/gtk/gtk_toolkit.hpp"

namespace tarnwick::ui {
namespace {

using namespace std::chrono_literals;
using tarnwick::testing::wait_js;
using ::testing::HasSubstr;

// Objects come out of the engine with their members in its own order, not the page's.
nlohmann::json unordered(const Json& value) { return nlohmann::json::parse(value.dump()); }

class TestBridge : public BridgeObject {
 public:
  std::vector<std::string> method_names() const override {
    return {"echo", "nothing", "fail", "hold"};
  }

  Json call(const std::string& method, const Json& args) override {
    if (method == "echo") return args;
    if (method == "nothing") return Json();
    if (method == "fail") throw std::runtime_error("it broke: " + args.at(0).get<std::string>());
    if (method == "hold") {
      std::unique_lock<std::mutex> lock(mutex_);
      held_ = true;
      cv_.notify_all();
      cv_.wait_for(lock, 10s, [&] { return released_; });
      ++finished;
      return "held";
    }
    return nullptr;
  }

  bool wait_held() {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, 10s, [&] { return held_; });
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      released_ = true;
    }
    cv_.notify_all();
  }

  std::atomic<int> finished{0};

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool held_ = false;
  bool released_ = false;
};

// A page that records, as its first script, what the bridge looked like, and then calls it.
constexpr const char* kBridgePage = R"HTML(<!doctype html>
<html><head><script>
  window.seen = {
    api: typeof (window.tarnwick && window.tarnwick.api),
    echo: typeof (window.tarnwick && window.tarnwick.api.echo),
    readyEarly: !!(window.tarnwick && window.tarnwick.ready),
    events: 0
  };
  window.addEventListener('tarnwickready', function () {
    window.seen.events++;
    window.seen.readyInEvent = window.tarnwick.ready;
  });
  window.results = {};
  function settle(name, promise) {
    promise.then(function (v) { window.results[name] = {ok: true, value: v}; },
                 function (e) { window.results[name] = {ok: false, error: e instanceof Error,
                                                        message: e.message}; });
  }
  settle('echo', window.tarnwick.api.echo(1, 'two', {z: [3], a: 1}, null));
  settle('nothing', window.tarnwick.api.nothing());
  settle('fail', window.tarnwick.api.fail('x'));
  // Straight to the channel, without the init script's token: what a foreign frame could do.
  window.webkit.messageHandlers.tarnwick.postMessage(
      JSON.stringify({id: 1, method: 'echo', args: []}))
    .then(function (text) { window.results.forged = JSON.parse(text); });
</script></head><body>page</body></html>)HTML";

class GtkToolkitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The file chooser stores its own settings; a test run keeps them in memory.
    setenv("GSETTINGS_BACKEND", "memory", 0);
    setenv("NO_AT_BRIDGE", "1", 0);
    dir_ = std::filesystem::temp_directory_path() /
           ("tarnwick-gui-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    toolkit = make_gtk_toolkit({dir_.string()});
  }

  void TearDown() override {
    toolkit.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Runs the GUI loop on this thread with `body` on the loop's start thread; the loop is quit
  // when the body is done, or by a watchdog after `bound`.
  void drive(std::function<void()> body, std::chrono::seconds bound = 60s) {
    struct Shared {
      std::mutex mutex;
      std::condition_variable cv;
      bool returned = false;
      bool body_done = false;
    };
    auto shared = std::make_shared<Shared>();
    std::thread watchdog([this, shared, bound] {
      std::unique_lock<std::mutex> lock(shared->mutex);
      if (!shared->cv.wait_for(lock, bound, [&] { return shared->returned; })) {
        ADD_FAILURE() << "the GUI loop did not end in time";
        toolkit->quit();
      }
    });
    toolkit->run(
        [this, shared, body] {
          body();
          toolkit->quit();
          {
            std::lock_guard<std::mutex> lock(shared->mutex);
            shared->body_done = true;
          }
          shared->cv.notify_all();
        },
        false);
    {
      std::unique_lock<std::mutex> lock(shared->mutex);
      shared->returned = true;
      shared->cv.notify_all();
      // The body may still be finishing off its thread after a quit from elsewhere.
      shared->cv.wait_for(lock, 10s, [&] { return shared->body_done; });
    }
    watchdog.join();
  }

  static WindowOptions page(const std::string& html, std::string base = "https://app.test/") {
    WindowOptions options;
    options.title = "test";
    options.html = html;
    options.html_base_url = std::move(base);
    options.width = 400;
    options.height = 300;
    return options;
  }

  std::filesystem::path dir_;
  std::unique_ptr<Toolkit> toolkit;
};

TEST_F(GtkToolkitTest, PagesCallTheBridge) {
  auto bridge = std::make_shared<TestBridge>();
  auto options = page(kBridgePage);
  options.bridge = bridge;
  options.bridge_origins = {"https://app.test"};
  auto window = toolkit->create_window(options);
  std::atomic<int> loaded{0};
  window->on_loaded([&] { ++loaded; });

  drive([&] {
    ASSERT_TRUE(wait_js(*window,
                        "window.results.echo && window.results.nothing && "
                        "window.results.fail && window.results.forged && "
                        "window.seen.events"));
    EXPECT_EQ(unordered(window->evaluate("window.seen", 2s).value),
              nlohmann::json::parse(R"({"api":"object","echo":"function","readyEarly":false,
                                        "events":1,"readyInEvent":true})"));
    // Through the bridge the order of members is kept: the page reads the reply's own text.
    EXPECT_EQ(window->evaluate("JSON.stringify(window.results.echo)", 2s).value,
              R"({"ok":true,"value":[1,"two",{"z":[3],"a":1},null]})");
    EXPECT_EQ(window->evaluate("JSON.stringify(window.results.nothing)", 2s).value,
              R"({"ok":true,"value":null})");
    EXPECT_EQ(window->evaluate("JSON.stringify(window.results.fail)", 2s).value,
              R"({"ok":false,"error":true,"message":"it broke: x"})");
    EXPECT_EQ(window->evaluate("window.results.forged.error", 2s).value, kBridgeRefused);
    // A script that starts later sees the bridge ready.
    EXPECT_EQ(window->evaluate("window.tarnwick.ready", 2s).value, true);
    EXPECT_GE(loaded.load(), 1);
  });
}

TEST_F(GtkToolkitTest, PagesOfOtherOriginsAreRefused) {
  constexpr const char* kCaller = R"HTML(<script>
    window.tarnwick.api.echo('hi').then(function (v) { window.outcome = 'ok:' + v; },
                                        function (e) { window.outcome = 'error:' + e.message; });
  </script>)HTML";
  auto bridge = std::make_shared<TestBridge>();
  std::vector<std::shared_ptr<Window>> windows;
  for (const char* base :
       {"https://app.test/x/", "https://other.test/", "http://app.test/", "about:blank"}) {
    auto options = page(kCaller, base);
    options.bridge = bridge;
    options.bridge_origins = {"https://app.test"};
    windows.push_back(toolkit->create_window(options));
  }
  drive([&] {
    for (auto& window : windows) ASSERT_TRUE(wait_js(*window, "window.outcome"));
    EXPECT_EQ(windows[0]->evaluate("window.outcome", 2s).value, "ok:hi");
    for (std::size_t i = 1; i < windows.size(); ++i) {
      EXPECT_EQ(windows[i]->evaluate("window.outcome", 2s).value,
                "error:" + std::string(kBridgeRefused))
          << i;
    }
  });
}

TEST_F(GtkToolkitTest, WindowWithoutBridgeHasNoApi) {
  auto window = toolkit->create_window(page("<p>plain</p>"));
  drive([&] {
    ASSERT_TRUE(wait_js(*window, "document.body"));
    EXPECT_EQ(window->evaluate("typeof window.tarnwick", 2s).value, "undefined");
  });
}

TEST_F(GtkToolkitTest, EvaluateGivesValuesAndErrors) {
  auto window = toolkit->create_window(page("<p>x</p>"));
  drive([&] {
    ASSERT_TRUE(wait_js(*window, "document.body"));
    const std::pair<const char*, Json> values[] = {
        {"1 + 2", 3},
        {"0.5", 0.5},
        {"'a' + 'b'", "ab"},
        {"'中文'", "中文"},
        {"true", true},
        {"({a: [1, {b: null}], c: 'x'})", Json::parse(R"({"a":[1,{"b":null}],"c":"x"})")},
        {"[1, 'two']", Json::parse(R"([1,"two"])")},
        {"undefined", nullptr},
        {"var declared = 1", nullptr},
        {"null", nullptr},
    };
    for (const auto& [script, expected] : values) {
      const auto result = window->evaluate(script, 5s);
      EXPECT_TRUE(result.ok) << script << ": " << result.error;
      EXPECT_EQ(unordered(result.value), unordered(expected)) << script;
    }
    for (const char* script : {"throw new Error('bad thing')", "no_such_function()", "1 +"}) {
      const auto result = window->evaluate(script, 5s);
      EXPECT_FALSE(result.ok) << script;
      EXPECT_FALSE(result.error.empty()) << script;
    }
    EXPECT_THAT(window->evaluate("throw new Error('bad thing')", 5s).error, HasSubstr("bad thing"));

    // On the GUI thread the blocking form refuses and the asynchronous one answers there.
    struct Seen {
      std::mutex mutex;
      std::optional<EvalResult> blocking, async;
      bool async_on_gui = false;
    };
    auto seen = std::make_shared<Seen>();
    toolkit->post([&, seen] {
      auto blocking = window->evaluate("1", 1s);
      {
        std::lock_guard<std::mutex> lock(seen->mutex);
        seen->blocking = blocking;
      }
      window->evaluate_async("6 * 7", [&, seen](EvalResult result) {
        std::lock_guard<std::mutex> lock(seen->mutex);
        seen->async_on_gui = toolkit->is_gui_thread();
        seen->async = std::move(result);
      });
    });
    ASSERT_TRUE(testing::wait_until([&] {
      std::lock_guard<std::mutex> lock(seen->mutex);
      return seen->async.has_value();
    }));
    std::lock_guard<std::mutex> lock(seen->mutex);
    EXPECT_FALSE(seen->blocking->ok);
    EXPECT_EQ(seen->async->value, 42);
    EXPECT_TRUE(seen->async_on_gui);
  });
}

TEST_F(GtkToolkitTest, ClosingHandlerCanRefuse) {
  auto options = page("<p>x</p>");
  auto window = toolkit->create_window(options);
  std::atomic<int> asked{0};
  std::atomic<bool> allow{false};
  window->on_closing([&] {
    ++asked;
    return allow.load();
  });
  drive([&] {
    toolkit->post([&] { gtk_testing::request_close(*window); });
    ASSERT_TRUE(testing::wait_until([&] { return asked == 1; }));
    // The refusal holds: the page still answers.
    EXPECT_TRUE(window->exists());
    EXPECT_EQ(window->evaluate("2 + 2", 5s).value, 4);
    allow = true;
    toolkit->post([&] { gtk_testing::request_close(*window); });
    ASSERT_TRUE(testing::wait_until([&] { return !window->exists(); }));
    EXPECT_EQ(asked, 2);
    EXPECT_FALSE(window->evaluate("1", 1s).ok);
  });
}

TEST_F(GtkToolkitTest, HiddenWindowMadeOffTheGuiThreadLoadsAndCalls) {
  auto bridge = std::make_shared<TestBridge>();
  drive([&] {
    auto options = page(R"HTML(<script>
      window.tarnwick.api.echo('hidden').then(function (v) { window.got = v; });
    </script>)HTML");
    options.hidden = true;
    options.bridge = bridge;
    std::atomic<bool> loaded{false};
    std::atomic<bool> loaded_on_gui{false};
    auto window = toolkit->create_window(options);
    window->on_loaded([&] {
      loaded_on_gui = toolkit->is_gui_thread();
      loaded = true;
    });
    ASSERT_TRUE(wait_js(*window, "window.got"));
    EXPECT_EQ(window->evaluate("window.got", 2s).value, Json::parse(R"(["hidden"])"));
    EXPECT_TRUE(testing::wait_until([&] { return loaded.load(); }));
    EXPECT_TRUE(loaded_on_gui);
    window->load_html("<p id=second>second</p>");
    EXPECT_TRUE(wait_js(*window, "document.getElementById('second')"));
    window->destroy();
  });
}

TEST_F(GtkToolkitTest, DestroyingAWindowWithACallInFlightDropsTheReply) {
  auto bridge = std::make_shared<TestBridge>();
  auto options = page("<script>window.tarnwick.api.hold();</script>");
  options.bridge = bridge;
  auto window = toolkit->create_window(options);
  auto survivor = toolkit->create_window(page("<p>x</p>"));
  drive([&] {
    ASSERT_TRUE(bridge->wait_held());
    window->destroy();
    EXPECT_FALSE(window->exists());
    bridge->release();
    ASSERT_TRUE(testing::wait_until([&] { return bridge->finished == 1; }));
    // The reply reaches the GUI thread before this evaluation does, and goes nowhere.
    EXPECT_EQ(survivor->evaluate("3 * 3", 5s).value, 9);
  });
}

TEST_F(GtkToolkitTest, ConfirmFromAWorker) {
  auto window = toolkit->create_window(page("<p>x</p>"));
  drive([&] {
    std::optional<bool> answer;
    std::thread asker([&] { answer = toolkit->confirm(*window, "退出", "确定要退出吗？"); });
    auto answered = std::make_shared<std::atomic<bool>>(false);
    ASSERT_TRUE(testing::wait_until([&] {
      toolkit->post([this, answered, &window] {
        if (gtk_testing::answer_confirm(*window, true)) *answered = true;
      });
      return answered->load();
    }));
    asker.join();
    EXPECT_EQ(answer, true);

    // A dialog whose parent goes away answers no instead of waiting for ever.
    std::atomic<bool> returned{false};
    std::thread orphan([&] {
      answer = toolkit->confirm(*window, "t", "m");
      returned = true;
    });
    auto open = std::make_shared<std::atomic<bool>>(false);
    ASSERT_TRUE(testing::wait_until([&] {
      toolkit->post([open, &window] {
        if (gtk_testing::dialog_open(*window)) *open = true;
      });
      return open->load();
    }));
    EXPECT_FALSE(returned);
    window->destroy();
    ASSERT_TRUE(testing::wait_until([&] { return returned.load(); }));
    orphan.join();
    EXPECT_EQ(answer, false);
  });
}

TEST_F(GtkToolkitTest, FileDialogEndsWithItsWindow) {
  auto window = toolkit->create_window(page("<p>x</p>"));
  drive([&] {
    std::optional<std::string> chosen = "unset";
    std::atomic<bool> returned{false};
    std::thread chooser([&] {
      chosen = toolkit->open_file(*window, {{"Audio files", {"*.wav", "*.mp3"}}});
      returned = true;
    });
    auto open = std::make_shared<std::atomic<bool>>(false);
    ASSERT_TRUE(testing::wait_until([&] {
      toolkit->post([open, &window] {
        if (gtk_testing::dialog_open(*window)) *open = true;
      });
      return open->load();
    }));
    EXPECT_FALSE(returned);
    window->destroy();
    ASSERT_TRUE(testing::wait_until([&] { return returned.load(); }));
    chooser.join();
    EXPECT_EQ(chosen, std::nullopt);
  });
}

TEST_F(GtkToolkitTest, RunEndsWhenTheLastWindowIsGone) {
  auto window = toolkit->create_window(page("<p>x</p>"));
  std::atomic<bool> started{false};
  std::thread watchdog;
  struct Flag {
    std::mutex mutex;
    std::condition_variable cv;
    bool returned = false;
  };
  auto flag = std::make_shared<Flag>();
  toolkit->run(
      [&, flag] {
        started = true;
        window->destroy();
        // Only a stuck loop meets this quit.
        std::unique_lock<std::mutex> lock(flag->mutex);
        if (!flag->cv.wait_for(lock, 20s, [&] { return flag->returned; })) {
          ADD_FAILURE() << "run() did not end with the last window";
          toolkit->quit();
        }
      },
      false);
  {
    std::lock_guard<std::mutex> lock(flag->mutex);
    flag->returned = true;
  }
  flag->cv.notify_all();
  EXPECT_TRUE(started);
  EXPECT_FALSE(window->exists());
}

TEST_F(GtkToolkitTest, CookiesPersistUnderTheDataDirectory) {
  auto window = toolkit->create_window(
      page("<script>document.cookie = 'kept=1; max-age=86400; path=/';</script>"));
  drive([&] {
    ASSERT_TRUE(wait_js(*window, "document.cookie.indexOf('kept=1') >= 0"));
    EXPECT_TRUE(
        testing::wait_until([&] { return std::filesystem::exists(dir_ / "cookies.sqlite"); }, 20s));
  });
}

// The web processes this test process started that are still running.
std::set<int> web_processes() {
  std::set<int> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // "pid (comm) state ppid ..."; the name is cut to 15 characters.
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string comm = line.substr(open + 1, close - open - 1);
    int ppid = 0;
    char state = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    if (ppid == getpid() && comm.rfind("WebKitWebProces", 0) == 0 && state != 'Z') {
      found.insert(std::stoi(name));
    }
  }
  return found;
}

TEST_F(GtkToolkitTest, OurPagesShareOneWebProcessAndAForeignSiteHasItsOwn) {
  drive([&] {
    // Our pages: shown and hidden, of several origins, as the main window, the overlay and the
    // comment window are.
    std::vector<std::shared_ptr<Window>> ours;
    ours.push_back(toolkit->create_window(page("<p id=main>main</p>", "http://127.0.0.1:5173/")));
    auto hidden = page("<p id=overlay>overlay</p>", "about:blank");
    hidden.hidden = true;
    ours.push_back(toolkit->create_window(hidden));
    ours.push_back(
        toolkit->create_window(page("<p id=comments>comments</p>", "https://app.test/")));
    for (auto& window : ours) ASSERT_TRUE(wait_js(*window, "document.querySelector('p')"));
    ASSERT_TRUE(testing::wait_until([] { return web_processes().size() == 1; }, 20s))
        << web_processes().size() << " web processes for our pages";
    const std::set<int> shared = web_processes();

    auto foreign_options = page("<p id=site>site</p>", "https://live.example/");
    foreign_options.hidden = true;
    foreign_options.foreign_site = true;
    auto foreign = toolkit->create_window(foreign_options);
    ASSERT_TRUE(wait_js(*foreign, "document.getElementById('site')"));
    ASSERT_TRUE(testing::wait_until([] { return web_processes().size() == 2; }, 20s))
        << web_processes().size() << " web processes with the foreign site";
    for (int pid : shared) EXPECT_EQ(web_processes().count(pid), 1u) << "our process was replaced";

    // A page of ours made after the first one is gone still joins the others.
    ours.front()->destroy();
    ours.push_back(toolkit->create_window(page("<p id=late>late</p>", "https://app.test/late/")));
    ASSERT_TRUE(wait_js(*ours.back(), "document.getElementById('late')"));
    EXPECT_TRUE(testing::wait_until([] { return web_processes().size() == 2; }, 20s))
        << web_processes().size() << " web processes after a new page of ours";
  });
}

TEST_F(GtkToolkitTest, AHiddenPageOfOursLoadsAfterTheShownWindowsFirstPage) {
  // A loopback port that takes connections and never answers holds the shown page's image, and
  // with it the page's load, until the test closes the port.
  const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(held, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(held, 8), 0);
  ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string image = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/a.png";
  drive([&] {
    std::mutex mutex;
    std::vector<std::string> loads;
    auto record = [&](const char* which) {
      std::lock_guard<std::mutex> lock(mutex);
      loads.emplace_back(which);
    };
    auto count = [&] {
      std::lock_guard<std::mutex> lock(mutex);
      return loads.size();
    };
    auto shown = toolkit->create_window(page("<img src='" + image + "'>", "http://127.0.0.1/"));
    shown->on_loaded([&] { record("shown"); });
    auto options = page("<p id=overlay>overlay</p>", "about:blank");
    options.hidden = true;
    auto hidden = toolkit->create_window(options);
    hidden->on_loaded([&] { record("hidden"); });
    // The hidden page waits (its limit is seconds away): nothing has loaded.
    EXPECT_FALSE(testing::wait_until([&] { return count() > 0; }, 1s));
    ::close(held);
    ASSERT_TRUE(testing::wait_until([&] { return count() == 2; }, 20s));
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(loads, (std::vector<std::string>{"shown", "hidden"}));
  });
}

}  // namespace
}  // namespace tarnwick::ui
