// The certificate pre-flight of a Windows packaged build: before the main window exists it has
// the local certificate authority prepare and trust its chain, relaunches the program once when
// the trust store changed (the web view sees a newly trusted root only after a restart), or
// answers a blocking error page to show instead of the main window.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "channel/certificates.hpp"
#include "platform/cert_store.hpp"

namespace tarnwick::app {

// Marks a process started by the controlled relaunch (value "1").
inline constexpr const char* CERT_RESTART_ENV = "TARNWICK_CERT_RESTARTED";

// & < > " ' as character references.
std::string html_escape(std::string_view text);

// The blocking error page as a complete HTML document; empty details are dropped, and without
// any non-empty detail there is no list at all.
std::string build_startup_error_html(const std::string& title, const std::string& message,
                                     const std::vector<std::string>& details = {});

using ProcessStarter = std::function<void(const platform::ProcessLaunch&)>;

// Starts the program's own executable again (same arguments, working directory and environment,
// plus TARNWICK_CERT_RESTARTED=1) after releasing the single-instance mutex; does not wait for
// it. Throws std::runtime_error when the new process cannot be started. The caller ends this
// process right after.
void relaunch_current_process(const std::string& reason);
void relaunch_current_process(const std::string& reason, const ProcessStarter& start);

enum class PreflightAction {
  proceed,          // open the main window
  exit_process,     // a successor was started: end this process with status 0
  show_error_page,  // show `error_html` instead of the main window
};

struct PreflightOutcome {
  PreflightAction action = PreflightAction::proceed;
  std::string error_html;
};

// What the pre-flight calls out to; empty members mean this process's own.
struct PreflightHooks {
  std::function<channel::WssCertificateResult()> prepare_certificates;
  std::function<void(const std::string& reason)> relaunch;
};

// Does work only on a Windows packaged build (the OS switch and the settings); writes the
// normalised front-end mode back into DESKTOP_FRONTEND_MODE. At most one automatic relaunch: a
// process that already is the relaunch shows an error page instead of relaunching again.
PreflightOutcome prepare_windows_remote_wss_environment();
PreflightOutcome prepare_windows_remote_wss_environment(const PreflightHooks& hooks);

}  // namespace tarnwick::app
