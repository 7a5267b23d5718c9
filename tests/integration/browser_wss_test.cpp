// A real browser on the event channel: headless Chromium, with the generated Root CA trusted in
// a throw-away NSS database, opens wss://localhost and receives an event; without the root it is
// refused. The page reports what happened to a small loopback HTTP listener of the test, which
// also serves the page.
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include "app/frontend_address.hpp"
#include "channel/certificates.hpp"
#include "channel/tls_context.hpp"
#include "channel/ws_service.hpp"
#include "support/child_process.hpp"
#include "support/raw_socket.hpp"
#include "support/wait.hpp"
#include "unit/channel/cert_test_util.hpp"

namespace tarnwick::channel {
namespace {

using namespace std::chrono_literals;
using channel::testing::TempDir;
using tarnwick::testing::wait_until;

// A program of this test, ended with every helper it starts (Chromium's zygote, renderer and
// network processes) when the test is done with it.
std::unique_ptr<tarnwick::testing::ChildProcess> start_child(const std::filesystem::path& program,
                                                             const std::vector<std::string>& args,
                                                             const std::vector<std::string>& env,
                                                             const std::filesystem::path& output) {
  tarnwick::testing::ChildOptions options;
  options.program = program;
  options.arguments = args;
  options.environment = env;
  options.inherit_environment = false;
  options.output = output;
  return std::make_unique<tarnwick::testing::ChildProcess>(options);
}

// Serves the page at "/" and records the targets of every other request ("/report?...").
class ReportServer {
 public:
  explicit ReportServer(std::string page) : page_(std::move(page)) {
    listener_ = tarnwick::testing::RawSocket::listen_loopback();
    port_ = listener_.local_port();
    thread_ = std::thread([this] { serve(); });
  }
  ~ReportServer() {
    stop_ = true;
    thread_.join();  // the loop wakes every 50 ms to look at stop_
    listener_.close();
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
      if (!listener_.wait_readable(50ms)) continue;
      tarnwick::testing::RawSocket client = listener_.accept();
      if (!client.valid()) continue;
      handle(client);
    }
  }

  void handle(tarnwick::testing::RawSocket& client) {
    std::string request;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (request.find("\r\n\r\n") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline && request.size() < 65536) {
      if (!client.wait_readable(100ms)) continue;
      char buffer[4096];
      const long n = client.receive_some(buffer, sizeof(buffer));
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
    client.send_all(response);
  }

  tarnwick::testing::RawSocket listener_;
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
    chromium_ = tarnwick::testing::find_on_path("chromium");
    certutil_ = tarnwick::testing::find_on_path("certutil");
    if (!chromium_ || !certutil_) {
      GTEST_SKIP() << "chromium and certutil (libnss3-tools) are needed; scripts/setup-deps "
                      "installs them";
    }
    for (const auto& d : {home_, certs_, profile_, tmp_}) std::filesystem::create_directories(d);
    // Chromium leaves its singleton folder in TMPDIR: in a folder of the test's own it goes with
    // it.
    env_ = {"HOME=" + home_.string(), "PATH=/usr/bin:/bin", "TMPDIR=" + tmp_.string()};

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
    std::error_code ec;
    std::filesystem::remove_all(tmp_, ec);
  }

  int run_certutil(const std::vector<std::string>& args) {
    const auto tool = start_child(*certutil_, args, env_, dir_ / "certutil.log");
    if (!tool->started()) return -1;
    return tool->wait(20s).value_or(-1);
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
#if !defined(_WIN32)
    if (::geteuid() == 0) args.push_back("--no-sandbox");
#endif
    for (const char* flag : {"--disable-background-networking", "--disable-component-update",
                             "--disable-sync", "--no-first-run"}) {
      args.push_back(flag);
    }
    args.push_back("--user-data-dir=" + profile_.string());
    args.push_back(server_->origin() + "/");
    browser_ = start_child(*chromium_, args, env_, browser_log_);
    ASSERT_TRUE(browser_->started());
  }

  TempDir dir_;
  std::filesystem::path home_ = dir_ / "home";
  std::filesystem::path certs_ = dir_ / "certs";
  std::filesystem::path profile_ = dir_ / "profile";
  // Short, because Chromium's singleton socket inside it must fit a socket address.
  std::filesystem::path tmp_ = std::filesystem::temp_directory_path() /
                               ("twc-" + std::to_string(tarnwick::platform::current_process_id()));
  std::filesystem::path root_pem_ = dir_ / "root.pem";
  std::filesystem::path browser_log_ = dir_ / "chromium.log";
  std::optional<std::filesystem::path> chromium_, certutil_;
  std::vector<std::string> env_;
  std::unique_ptr<WSService> service_;
  std::unique_ptr<ReportServer> server_;
  std::unique_ptr<tarnwick::testing::ChildProcess> browser_;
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
