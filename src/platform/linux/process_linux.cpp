#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/process.hpp"

namespace tarnwick::platform {

namespace {

// The signal handler only writes the signal's number here; a thread of ours reads it, so the
// handler does nothing that is unsafe inside a signal.
int g_signal_pipe[2] = {-1, -1};
std::mutex g_handler_mutex;
std::function<void(const std::string&)> g_handler;

void on_signal(int signo) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signo);
  [[maybe_unused]] const ssize_t n = ::write(g_signal_pipe[1], &byte, 1);
  errno = saved;
}

const char* signal_name(int signo) {
  switch (signo) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "signal";
  }
}

sigset_t termination_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signo : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, signo);
  return set;
}

void read_signals() {
  // This thread takes the signals that the GUI thread and its children keep away from them.
  const sigset_t set = termination_signals();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  for (;;) {
    unsigned char byte = 0;
    const ssize_t n = ::read(g_signal_pipe[0], &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    std::function<void(const std::string&)> handler;
    {
      std::lock_guard<std::mutex> lock(g_handler_mutex);
      handler = g_handler;
    }
    if (handler) handler(signal_name(byte));
  }
}

std::runtime_error os_error(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

sockaddr_un door_address(const std::filesystem::path& dir) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = (dir / "instance.sock").string();
  if (path.size() >= sizeof addr.sun_path) throw std::runtime_error("path too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

void set_timeouts(int fd, std::chrono::seconds bound) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(bound.count());
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

constexpr char kKnock[] = "raise\n";
constexpr char kAnswer[] = "ok\n";

class LinuxClaim : public InstanceClaim {
 public:
  LinuxClaim(int lock_fd, int listen_fd, std::filesystem::path door, std::function<void()> knock)
      : lock_fd_(lock_fd), listen_(std::make_shared<Fd>(listen_fd)), door_(std::move(door)) {
    // Detached: it never keeps the process alive, and the claim lives as long as the process.
    // It shares the listening descriptor, which is closed only once both have let it go, so its
    // number cannot be taken by another socket while the thread may still accept on it.
    std::thread([listen = listen_, knock = std::move(knock)] { serve(*listen, knock); }).detach();
  }
  ~LinuxClaim() override {
    // Every accept on a shut-down socket fails at once: the door's thread ends. The lock goes
    // with its descriptor.
    ::shutdown(listen_->get(), SHUT_RDWR);
    ::unlink(door_.c_str());
  }

 private:
  static void serve(const Fd& listen, const std::function<void()>& knock) {
    for (;;) {
      const int fd = ::accept4(listen.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      Fd peer(fd);
      set_timeouts(fd, std::chrono::seconds(2));
      // Only this user's own starts may raise the window.
      ucred cred{};
      socklen_t len = sizeof cred;
      if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
        continue;
      }
      char buffer[sizeof kKnock] = {};
      const ssize_t n = ::recv(fd, buffer, sizeof kKnock - 1, MSG_WAITALL);
      if (n != static_cast<ssize_t>(sizeof kKnock - 1) ||
          std::memcmp(buffer, kKnock, sizeof kKnock - 1) != 0) {
        continue;
      }
      try {
        if (knock) knock();
      } catch (...) {
        continue;
      }
      [[maybe_unused]] const ssize_t w = ::send(fd, kAnswer, sizeof kAnswer - 1, MSG_NOSIGNAL);
    }
  }

  Fd lock_fd_;
  std::shared_ptr<Fd> listen_;
  std::filesystem::path door_;
};

}  // namespace

void on_termination_signals(std::function<void(const std::string& signal)> handler) {
  {
    std::lock_guard<std::mutex> lock(g_handler_mutex);
    g_handler = std::move(handler);
    if (g_signal_pipe[0] >= 0) return;
    if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) throw os_error("pipe2");
  }
  std::thread(read_signals).detach();
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int signo : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signo, &action, nullptr);
}

void keep_termination_signals_from_children() {
  const sigset_t set = termination_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void end_process_now(int status) { ::_exit(status); }

unsigned long current_process_id() { return static_cast<unsigned long>(::getpid()); }

TerminationWait::TerminationWait() {
  const sigset_t set = termination_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

TerminationWait::~TerminationWait() = default;

std::string TerminationWait::wait() {
  const sigset_t set = termination_signals();
  int received = 0;
  sigwait(&set, &received);
  return signal_name(received);
}

InstanceOutcome claim_instance(const std::filesystem::path& dir, std::function<void()> on_knock) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  ::chmod(dir.c_str(), 0700);
  const sockaddr_un addr = door_address(dir);

  Fd lock_fd(::open((dir / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (lock_fd.get() < 0) throw os_error("open " + (dir / "instance.lock").string());
  InstanceOutcome outcome;
  if (::flock(lock_fd.get(), LOCK_EX | LOCK_NB) == 0) {
    // A door left by an instance that ended without closing it is stale: the lock proves it.
    ::unlink(addr.sun_path);
    Fd listen_fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listen_fd.get() < 0) throw os_error("socket");
    if (::bind(listen_fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      throw os_error("bind");
    }
    ::chmod(addr.sun_path, 0600);
    if (::listen(listen_fd.get(), 4) != 0) throw os_error("listen");
    outcome.claim = std::make_unique<LinuxClaim>(lock_fd.release(), listen_fd.release(),
                                                 addr.sun_path, std::move(on_knock));
    return outcome;
  }
  if (errno != EWOULDBLOCK) throw os_error("flock");

  // The first instance opens its door right after taking the lock; give it a moment.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (;;) {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) throw os_error("socket");
    set_timeouts(fd.get(), std::chrono::seconds(5));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      if (::send(fd.get(), kKnock, sizeof kKnock - 1, MSG_NOSIGNAL) !=
          static_cast<ssize_t>(sizeof kKnock - 1)) {
        return outcome;
      }
      char buffer[sizeof kAnswer] = {};
      const ssize_t n = ::recv(fd.get(), buffer, sizeof kAnswer - 1, MSG_WAITALL);
      outcome.answered = n == static_cast<ssize_t>(sizeof kAnswer - 1) &&
                         std::memcmp(buffer, kAnswer, sizeof kAnswer - 1) == 0;
      return outcome;
    }
    if (std::chrono::steady_clock::now() >= deadline) return outcome;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace tarnwick::platform
