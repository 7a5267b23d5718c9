// The in-memory toolkit's GUI loop on a thread of its own, as the program runs its GUI loop on the
// main thread: the test's thread is then a worker like the services' threads, and whatever they
// carry to the GUI thread (a question, a window, a script) is served while the test waits.
#pragma once

#include <thread>

#include "ui/headless/headless_toolkit.hpp"

namespace tarnwick::testing {

class GuiLoopThread {
 public:
  // Returns once the loop runs. The loop ends with the toolkit's last window, or here.
  explicit GuiLoopThread(ui::HeadlessToolkit& toolkit);
  ~GuiLoopThread();  // quits the loop and joins its thread
  GuiLoopThread(const GuiLoopThread&) = delete;
  GuiLoopThread& operator=(const GuiLoopThread&) = delete;

 private:
  ui::HeadlessToolkit& toolkit_;
  std::thread thread_;
};

}  // namespace tarnwick::testing
