#include "app/frontend_watch.hpp"

#include <atomic>
#include <utility>

#include <spdlog/spdlog.h>

#include "app/secure_channel.hpp"

namespace tarnwick::app {

struct FrontendWatch::State {
  State(std::shared_ptr<ui::Window> w, std::string a, const common::Clock& clock)
      : window(std::move(w)), address(std::move(a)), retry("frontend-retry", clock) {}

  std::weak_ptr<ui::Window> window;
  const std::string address;
  // Whether the page being loaded is the front-end (not our own page in its place).
  std::atomic<bool> expecting_frontend{true};
  std::atomic<bool> stopped{false};
  common::OneShotTimer retry;
  std::function<void()> first_load;  // GUI thread, once

  void loaded() {
    if (stopped || !expecting_frontend) return;
    spdlog::info("✅ WebView 窗口已完全加载");
    if (auto fn = std::move(first_load)) {
      first_load = nullptr;
      fn();
    }
  }

  void load_failed(const std::string& url, const std::string& error,
                   const std::shared_ptr<State>& self) {
    if (stopped || !expecting_frontend) return;
    auto w = window.lock();
    if (!w) return;
    spdlog::error("❌ 前端页面无法加载: {} ({})，{} 秒后重试", url, error, kRetryInterval.count());
    expecting_frontend = false;
    w->load_html(unreachable_page(address, error));
    std::weak_ptr<State> weak = self;
    retry.start(kRetryInterval, [weak] {
      auto state = weak.lock();
      if (!state || state->stopped) return;
      auto w = state->window.lock();
      if (!w || !w->exists()) return;
      spdlog::info("🔄 重新尝试加载前端: {}", state->address);
      state->expecting_frontend = true;
      w->load_url(state->address);
    });
  }

  void crashed(const std::string& reason) {
    if (stopped) return;
    auto w = window.lock();
    if (!w) return;
    spdlog::warn("⚠️ WebView 页面进程已退出 ({})，重新加载页面", reason);
    w->reload();
  }
};

FrontendWatch::FrontendWatch(std::shared_ptr<ui::Window> window, std::string address,
                             const common::Clock& clock)
    : state_(std::make_shared<State>(std::move(window), std::move(address), clock)) {}

FrontendWatch::~FrontendWatch() {
  state_->stopped = true;
  state_->retry.cancel();
}

void FrontendWatch::on_first_load(std::function<void()> fn) { state_->first_load = std::move(fn); }

void FrontendWatch::install() {
  auto window = state_->window.lock();
  if (!window) return;
  std::weak_ptr<State> weak = state_;
  window->on_loaded([weak] {
    if (auto state = weak.lock()) state->loaded();
  });
  window->on_load_failed([weak](const std::string& url, const std::string& error) {
    if (auto state = weak.lock()) state->load_failed(url, error, state);
  });
  window->on_page_crashed([weak](const std::string& reason) {
    if (auto state = weak.lock()) state->crashed(reason);
  });
}

std::string FrontendWatch::unreachable_page(const std::string& address, const std::string& error) {
  const std::string a = html_escape(address);
  const std::string e = html_escape(error);
  return R"(<!DOCTYPE html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<title>无法连接前端</title>
<style>
  body { font-family: sans-serif; background: #f7f2ef; color: #3b302b; margin: 0;
         display: flex; align-items: center; justify-content: center; height: 100vh; }
  main { max-width: 560px; padding: 32px; background: #fff; border-radius: 12px;
         box-shadow: 0 2px 12px rgba(0, 0, 0, 0.08); }
  h1 { font-size: 20px; margin: 0 0 16px; }
  code { background: #f3ece8; padding: 2px 6px; border-radius: 4px; word-break: break-all; }
  p { line-height: 1.6; }
</style>
</head>
<body>
<main>
  <h1>无法连接前端</h1>
  <p>地址：<code id="address">)" +
         a + R"(</code></p>
  <p>错误：<span id="error">)" +
         e + R"(</span></p>
  <p>每 )" +
         std::to_string(kRetryInterval.count()) + R"( 秒自动重试一次。</p>
</main>
</body>
</html>
)";
}

}  // namespace tarnwick::app
