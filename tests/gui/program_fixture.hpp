// The real program as a child process, and what a window manager and a keyboard do to its
// windows on the X display.
#pragma once

// Before the X11 headers, whose macros (None, Status, ...) would clash with names in them.
#include "fakes/backend_server.hpp"
#include "fakes/speech_simulator.hpp"
#include "fakes/static_server.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/wait.hpp"
#include "support/ws_test_client.hpp"

extern char** environ;

namespace tarnwick::testing {

// A loopback port the OS picked, kept bound (never listening) while the test runs. The program
// binds it with SO_REUSEADDR, which an idle bound socket allows, and meanwhile the OS gives the
// port to no other socket; a port picked and closed could go to any connection opened before the
// program binds it, or between two starts of it.
class ReservedPort {
 public:
  ReservedPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~ReservedPort() { ::close(fd_); }
  ReservedPort(const ReservedPort&) = delete;
  ReservedPort& operator=(const ReservedPort&) = delete;

  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// Whether a listening socket could take `port` on loopback now, as the event channel does.
inline bool port_free(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok =
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

// Removes a test's scratch folder. The program's web-engine helpers may still be removing their
// own files in it as the program ends, so a file that vanished meanwhile is no failure.
inline void remove_scratch(const std::filesystem::path& dir) {
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// An outside client (no Origin: not a browser page) on the program's event channel, once the
// channel listens; null when it did not within `timeout`.
inline std::unique_ptr<WsTestClient> observe_channel(
    int ws_port, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  std::unique_ptr<WsTestClient> client;
  const bool connected = wait_until(
      [&] {
        client = std::make_unique<WsTestClient>();
        return client->connect("127.0.0.1", ws_port);
      },
      timeout);
  return connected ? std::move(client) : nullptr;
}

// The program with its own home, working directory (its ./logs) and settings; standard output
// and error go to `out` in that folder, standard input is /dev/null.
class Program {
 public:
  // `own_group`: the program leads a process group of its own, as a terminal's foreground job
  // does, so that signal_group() reaches it with the processes it starts.
  Program(const std::filesystem::path& dir, std::vector<std::string> env,
          const std::string& out_name = "program.out", bool own_group = false)
      : out_(dir / out_name) {
    std::filesystem::create_directories(dir / "home");
    for (char** e = environ; *e; ++e) {
      const std::string item = *e;
      if (item.rfind("HOME=", 0) == 0 || item.rfind("WS_PORT=", 0) == 0) continue;
      env_.push_back(item);
    }
    env_.push_back("HOME=" + (dir / "home").string());
    for (auto& e : env) env_.push_back(std::move(e));
    std::vector<char*> envp;
    for (auto& e : env_) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string binary = TARNWICK_BINARY;
    char* argv[] = {binary.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attrs;
    posix_spawnattr_init(&attrs);
    if (own_group) {
      posix_spawnattr_setflags(&attrs, POSIX_SPAWN_SETPGROUP);
      posix_spawnattr_setpgroup(&attrs, 0);
    }
    const int rc = posix_spawn(&pid_, binary.c_str(), &actions, &attrs, argv, envp.data());
    posix_spawnattr_destroy(&attrs);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) pid_ = -1;
  }
  ~Program() { stop(); }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  bool running() const { return pid_ > 0; }
  std::string output() const { return read_file(out_); }

  void signal(int signo) const {
    if (pid_ > 0) ::kill(pid_, signo);
  }
  // What Ctrl+C in a terminal does: the signal to the whole foreground group.
  void signal_group(int signo) const {
    if (pid_ > 0) ::kill(-pid_, signo);
  }

  // The exit status once the program has ended by itself within `timeout` (-1 when a signal
  // ended it); nothing when it still runs.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return std::nullopt;
    int status = 0;
    const bool ended =
        wait_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, timeout);
    if (!ended) return std::nullopt;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    if (wait_exit(std::chrono::seconds(10))) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  std::filesystem::path out_;
  pid_t pid_ = -1;
  std::vector<std::string> env_;
};

// The stand-ins of the reference front-end's transcribe self-test: the back-end hands out the
// speech key, and the speech service hears two lines, the second after the end of the file.
struct TranscribeStandIns {
  fakes::StaticServer frontend{TARNWICK_FRONTEND_DIR, 0};
  fakes::BackendServer backend;
  fakes::SpeechSimulator speech{[] {
    fakes::SpeechSimulatorOptions so;
    so.accepted_key = "gui-speech-key";
    return so;
  }()};

  TranscribeStandIns() {
    backend.set_env({{"VOLCENGINE_API_KEY", "gui-speech-key"}});
    speech.set_script({
        fakes::SimStep::result_after(2, {fakes::SimUtterance{"直播开始了。", 0, 500, true}}),
        fakes::SimStep::result_after(0,
                                     {fakes::SimUtterance{"直播开始了。", 0, 500, true},
                                      fakes::SimUtterance{"歡迎大家", 600, 1000, true}},
                                     true)
            .at(fakes::SimStep::When::after_end_of_stream),
    });
  }

  // The program's settings for a run on these stand-ins that transcribes `wav`.
  std::vector<std::string> env(int ws_port, const std::filesystem::path& wav) const {
    return {
        "WS_PORT=" + std::to_string(ws_port), "DEV_SERVER_URL=" + backend.base_url(),
        "volcengine_asr_url=" + speech.url(),
        "DEV_FRONTEND_URL=" + frontend.base_url() + "/?selftest=transcribe&file=" + wav.string()};
  }
};

// The X display as a window manager and a keyboard see it.
class Desktop {
 public:
  Desktop() : display_(XOpenDisplay(nullptr)) {
    const XErrorHandler previous = XSetErrorHandler(&on_error);
    if (previous != &on_error) previous_handler() = previous;
  }
  ~Desktop() {
    if (display_) XCloseDisplay(display_);
  }
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  bool open() const { return display_ != nullptr; }

  // A mapped top-level window with this title (0: none).
  Window find(const std::string& title) const {
    Window root_return = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display_, DefaultRootWindow(display_), &root_return, &parent, &children,
                    &count)) {
      return 0;
    }
    Window found = 0;
    for (unsigned int i = 0; i < count && !found; ++i) {
      XWindowAttributes attrs{};
      if (!XGetWindowAttributes(display_, children[i], &attrs) || attrs.map_state != IsViewable) {
        continue;
      }
      if (title_of(children[i]) == title) found = children[i];
    }
    if (children) XFree(children);
    return found;
  }

  // The close button of a window manager: WM_DELETE_WINDOW to the window.
  void request_close(Window window) const {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, window, False, NoEventMask, &event);
    XFlush(display_);
  }

  // Gives `window` the keyboard focus (as a window manager does for a new dialog) and presses
  // and releases the key.
  void press(Window window, KeySym key) const {
    XSetInputFocus(display_, window, RevertToParent, CurrentTime);
    const KeyCode code = XKeysymToKeycode(display_, key);
    XTestFakeKeyEvent(display_, code, True, CurrentTime);
    XTestFakeKeyEvent(display_, code, False, CurrentTime);
    XFlush(display_);
  }

 private:
  // A window listed a moment ago may be gone by the time it is read, as the program makes and
  // drops windows of its own; Xlib's own handler would end the test process for that.
  static int on_error(Display* display, XErrorEvent* error) {
    if (error->error_code == BadWindow) return 0;
    return previous_handler() ? previous_handler()(display, error) : 0;
  }
  static XErrorHandler& previous_handler() {
    static XErrorHandler handler = nullptr;
    return handler;
  }

  std::string title_of(Window window) const {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    std::string title;
    if (XGetWindowProperty(display_, window, XInternAtom(display_, "_NET_WM_NAME", False), 0, 1024,
                           False, XInternAtom(display_, "UTF8_STRING", False), &type, &format,
                           &items, &after, &data) == Success &&
        data) {
      title.assign(reinterpret_cast<const char*>(data), items);
    }
    if (data) XFree(data);
    return title;
  }

  Display* display_;
};

}  // namespace tarnwick::testing
