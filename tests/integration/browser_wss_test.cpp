// A real browser on the event channel: headless Chromium, with the generated Root CA trusted in
// a throw-away NSS database, opens wss://localhost and receives an event; without the root it is
// refused. The page reports what happened to a small loopback HTTP listener of the test, which
// also serves the page.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "app/frontend_address.hpp"
#include "channel/certificates.hpp"
#include "channel/tls_context.hpp"
#include "channel/ws_service.hpp"
#include "support/wait.hpp"
#include "unit/channel/cert_test_util.hpp"

namespace tarnwick::channel {
namespace {

using namespace std::chrono_literals;
using channel::testing::TempDir;
using tarnwick::testing::wait_until;

std::optional<std::filesystem::path> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::filesystem::path candidate =
        std::filesystem::path(dirs.substr(start, end - start)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

// A child process in a process group of its own, so that ending it also ends the helpers it
// starts (Chromium's zygote, renderer and network processes).
class Child {
 public:
  Child(const std::filesystem::path& program, const std::vector<std::string>& args,
        const std::vector<std::string>& env, const std::filesystem::path& output) {
    std::vector<std::string> argv_text{program.string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = env;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attrs;
    posix_spawnattr_init(&attrs);
    posix_spawnattr_setflags(&attrs, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attrs, 0);
    const int rc = posix_spawn(&pid_, program.c_str(), &actions, &attrs, argv.data(), envp.data());
    posix_spawnattr_destroy(&attrs);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) pid_ = 0;
  }
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }

  // The exit status once it ended within `timeout`; nothing when it had to be killed.
  std::optional<int> wait(std::chrono::milliseconds timeout) {
    int status = 0;
    const bool ended =
        wait_until([&] { return pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_; }, timeout);
    if (!ended) {
      stop();
      return std::nullopt;
    }
    pid_ = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    int status = 0;
    wait_until([&] { return ::waitpid(pid_, &status, WNOHANG) != 0; }, 10s);
    pid_ = 0;
  }

 private:
  pid_t pid_ = 0;
};

// Serves the page at "/" and records the targets of every other request ("/report?...").
class ReportServer {
 public:
  explicit ReportServer(std::string page) : page_(std::move(page)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::listen(fd_, 16);
    socklen_t len = sizeof(addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ReportServer() {
    stop_ = true;
    thread_.join();  // the loop wakes every 50 ms to look at stop_
    ::close(fd_);
  }

  int port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void set_page(std::string page) {
    std::lock_guard lock(mutex_);
    page_ = std::move(page);
  }
  std::vector<std::string> reports() const {
    std::lock_guard lock(mutex_);
    return reports_;
  }
  bool has_report(const std::string& text) const {
    const auto all = reports();
    return std::find(all.begin(), all.end(), text) != all.end();
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      handle(client);
      ::close(client);
    }
  }

  void handle(int client) {
    std::string request;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (request.find("\r\n\r\n") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline && request.size() < 65536) {
      pollfd p{client, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::recv(client, buffer, sizeof(buffer), 0);
      if (n <= 0) return;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    const auto first_space = request.find(' ');
    const auto second_space = request.find(' ', first_space + 1);
    if (first_space == std::string::npos || second_space == std::string::npos) return;
    const std::string target = request.substr(first_space + 1, second_space - first_space - 1);
    std::string body, type = "text/plain";
    {
      std::lock_guard lock(mutex_);
      if (target == "/") {
        body = page_;
        type = "text/html; charset=utf-8";
      } else if (target.rfind("/report?", 0) == 0) {
        reports_.push_back(app::form_decode(target.substr(8)));
      }
    }
    const std::string response =
        "HTTP/1.1 200 OK\r\nContent-Type: " + type +
        "\r\nCache-Control: no-store\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n" + body;
    ::send(client, response.data(), response.size(), MSG_NOSIGNAL);
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::string page_;
  std::vector<std::string> reports_;
  std::thread thread_;
};

std::string page_for(int ws_port) {
  return "<!doctype html><meta charset=\"utf-8\"><title>wss</title><script>\n"
         "const report = (what) => fetch('/report?' + encodeURIComponent(what)).catch(() => {});\n"
         "const ws = new WebSocket('wss://localhost:" +
         std::to_string(ws_port) +
         "/');\n"
         "ws.onopen = () => report('open');\n"
         "ws.onmessage = (e) => report('message:' + e.data);\n"
         "ws.onerror = () => report('error');\n"
         "ws.onclose = (e) => report('close:' + e.code);\n"
         "</script>\n";
}

std::string tail_of(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text.size() > 4000 ? text.substr(text.size() - 4000) : text;
}

class BrowserWss : public ::testing::Test {
 protected:
  void SetUp() override {
    chromium_ = find_program("chromium");
    certutil_ = find_program("certutil");
    if (!chromium_ || !certutil_) {
      GTEST_SKIP() << "chromium and certutil (libnss3-tools) are needed; scripts/setup-deps "
                      "installs them";
    }
    for (const auto& d : {home_, certs_, profile_}) std::filesystem::create_directories(d);
    env_ = {"HOME=" + home_.string(), "PATH=/usr/bin:/bin"};

    const PrivateKey root_key = generate_private_key();
    const Certificate root = build_root_certificate(root_key.get());
    const PrivateKey leaf_key = generate_private_key();
    const Certificate leaf = build_leaf_certificate(root.get(), root_key.get(), leaf_key.get());
    write_private_key(leaf_key.get(), certs_ / WSS_LEAF_KEY_FILENAME,
                      *platform::system_cert_store());
    write_certificate(leaf.get(), certs_ / WSS_LEAF_CERT_FILENAME);
    write_certificate(root.get(), root_pem_);

    TlsContextInputs in;
    in.os = platform::Os::other;
    in.is_prod = true;
    in.frontend_mode = "remote";
    in.cert_dir = certs_;
    in.store = platform::system_cert_store();
    service_ = std::make_unique<WSService>(0, [] { return true; });
    service_->set_tls_context_provider([in] { return create_wss_tls_context(in); });
    service_->start();
    ASSERT_TRUE(service_->wait_until_ready(10s));
    server_ = std::make_unique<ReportServer>(page_for(service_->listening_port()));
    // A browser page always sends its Origin: only the page's own is let in.
    service_->set_allowed_origins({server_->origin()});
  }

  void TearDown() override {
    browser_.reset();
    server_.reset();
    service_.reset();
  }

  int run_certutil(const std::vector<std::string>& args) {
    Child tool(*certutil_, args, env_, dir_ / "certutil.log");
    if (!tool.started()) return -1;
    return tool.wait(20s).value_or(-1);
  }

  void trust_root_in_nss() {
    const std::string db = "sql:" + (home_ / ".pki" / "nssdb").string();
    std::filesystem::create_directories(home_ / ".pki" / "nssdb");
    ASSERT_EQ(run_certutil({"-d", db, "-N", "--empty-password"}), 0)
        << tail_of(dir_ / "certutil.log");
    ASSERT_EQ(run_certutil({"-d", db, "-A", "-t", "C,,", "-n", WSS_ROOT_CA_COMMON_NAME, "-i",
                            root_pem_.string()}),
              0)
        << tail_of(dir_ / "certutil.log");
  }

  void open_browser() {
    std::vector<std::string> args = {"--headless", "--disable-gpu"};
    if (::geteuid() == 0) args.push_back("--no-sandbox");
    for (const char* flag : {"--disable-background-networking", "--disable-component-update",
                             "--disable-sync", "--no-first-run"}) {
      args.push_back(flag);
    }
    args.push_back("--user-data-dir=" + profile_.string());
    args.push_back(server_->origin() + "/");
    browser_ = std::make_unique<Child>(*chromium_, args, env_, browser_log_);
    ASSERT_TRUE(browser_->started());
  }

  TempDir dir_;
  std::filesystem::path home_ = dir_ / "home";
  std::filesystem::path certs_ = dir_ / "certs";
  std::filesystem::path profile_ = dir_ / "profile";
  std::filesystem::path root_pem_ = dir_ / "root.pem";
  std::filesystem::path browser_log_ = dir_ / "chromium.log";
  std::optional<std::filesystem::path> chromium_, certutil_;
  std::vector<std::string> env_;
  std::unique_ptr<WSService> service_;
  std::unique_ptr<ReportServer> server_;
  std::unique_ptr<Child> browser_;
};

TEST_F(BrowserWss, WithTheRootTrustedThePageReceivesEvents) {
  trust_root_in_nss();
  open_browser();
  ASSERT_TRUE(wait_until([&] { return server_->has_report("open"); }, 60s))
      << "reports: " << ::testing::PrintToString(server_->reports()) << "\n"
      << tail_of(browser_log_);
  ASSERT_TRUE(wait_until([&] { return service_->client_count() == 1; }));

  service_->broadcast("transcript_update", {{"text", "浏览器收到"}, {"n", 1}});
  const std::string expected =
      R"(message:{"type": "transcript_update", "data": {"text": "\u6d4f\u89c8\u5668\u6536\u5230", "n": 1}})";
  EXPECT_TRUE(wait_until([&] { return server_->has_report(expected); }, 30s))
      << ::testing::PrintToString(server_->reports());
  EXPECT_FALSE(server_->has_report("error"));
}

TEST_F(BrowserWss, WithoutTheRootTheConnectionIsRefused) {
  open_browser();
  EXPECT_TRUE(wait_until([&] { return server_->has_report("error"); }, 60s))
      << "reports: " << ::testing::PrintToString(server_->reports()) << "\n"
      << tail_of(browser_log_);
  EXPECT_FALSE(server_->has_report("open"));
  EXPECT_EQ(service_->client_count(), 0u);
}

}  // namespace
}  // namespace tarnwick::channel
