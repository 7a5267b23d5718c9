// Keeps the main window on the front-end: the log says when the front-end really loaded; when its
// address cannot be reached the window shows a page of our own (the address, the error) and tries
// again every few seconds; when the engine's page process dies the page is loaded again.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/tasks.hpp"
#include "ui/toolkit.hpp"

namespace tarnwick::app {

class FrontendWatch {
 public:
  static constexpr std::chrono::seconds kRetryInterval{5};

  FrontendWatch(std::shared_ptr<ui::Window> window, std::string address,
                const common::Clock& clock = common::real_clock());
  ~FrontendWatch();  // no retry after this
  FrontendWatch(const FrontendWatch&) = delete;
  FrontendWatch& operator=(const FrontendWatch&) = delete;

  // Takes the window's loaded, load-failed and page-crashed handlers.
  void install();
  // `fn` runs (on the GUI thread) the first time the front-end has loaded; set before it can.
  void on_first_load(std::function<void()> fn);

  // The page shown while the front-end cannot be reached.
  static std::string unreachable_page(const std::string& address, const std::string& error);

 private:
  // Shared with the window's handlers and the retry timer, which may outlive the watch.
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tarnwick::app
