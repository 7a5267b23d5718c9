#include "support/gui_loop_thread.hpp"

#include <atomic>

#include <gtest/gtest.h>

#include "support/wait.hpp"

namespace tarnwick::testing {

GuiLoopThread::GuiLoopThread(ui::HeadlessToolkit& toolkit) : toolkit_(toolkit) {
  std::atomic<bool> started{false};
  thread_ = std::thread([this, &started] { toolkit_.run([&started] { started = true; }, false); });
  // Once `on_started` ran, the loop has the GUI thread: this one is a worker from here on.
  EXPECT_TRUE(wait_until([&] { return started.load(); })) << "the GUI loop did not start";
}

GuiLoopThread::~GuiLoopThread() {
  toolkit_.quit();
  thread_.join();
}

}  // namespace tarnwick::testing
