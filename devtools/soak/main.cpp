// tarnwick-soak: runs the real program for a long stretch on the stand-ins of every outside
// service, under steady load and regular faults, and reports from the stand-ins' own records
// whether every transcript line and comment made it through, and whether the program's memory,
// threads and file descriptors stay flat. scripts/soak provides the display and the audio
// devices; this program provides everything else and cleans up what it starts.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "fakes/backend_server.hpp"
#include "fakes/live_room_fake.hpp"
#include "fakes/speech_simulator.hpp"
#include "fakes/static_server.hpp"
#include "fakes/workflow_simulator.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr const char* kSpeechKey = "soak-speech-key";

volatile std::sig_atomic_t g_interrupted = 0;
void on_signal(int) { g_interrupted = 1; }
bool interrupted() { return g_interrupted != 0; }

// Sleeps in short steps so that Ctrl-C is seen at once; false when interrupted.
bool nap(std::chrono::milliseconds total) {
  const auto until = Clock::now() + total;
  while (Clock::now() < until) {
    if (interrupted()) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(100ms, until - Clock::now()));
  }
  return !interrupted();
}

// Waits for `ready` within `timeout`, polling; false at the deadline or on Ctrl-C.
bool wait_for(const std::function<bool()>& ready, std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  while (!ready()) {
    if (Clock::now() >= until || !nap(100ms)) return false;
  }
  return true;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A loopback port the OS picked, kept bound (never listening) until the program binds it with
// SO_REUSEADDR, so no other socket gets it meanwhile.
class ReservedPort {
 public:
  ReservedPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("cannot reserve a loopback port");
    }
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

// The program as a child leading its own process group (it starts the web engine's processes).
class ProgramProcess {
 public:
  ProgramProcess(const std::string& binary, const fs::path& dir, std::vector<std::string> env) {
    fs::create_directories(dir / "home");
    std::vector<std::string> all;
    for (char** e = environ; *e; ++e) {
      const std::string item = *e;
      if (item.rfind("HOME=", 0) == 0 || item.rfind("WS_PORT=", 0) == 0) continue;
      all.push_back(item);
    }
    all.push_back("HOME=" + (dir / "home").string());
    for (auto& e : env) all.push_back(std::move(e));
    std::vector<char*> envp;
    for (auto& e : all) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string path = binary;
    char* argv[] = {path.data(), nullptr};
    const std::string out = (dir / "program.out").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attrs;
    posix_spawnattr_init(&attrs);
    posix_spawnattr_setflags(&attrs, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
    posix_spawnattr_setpgroup(&attrs, 0);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attrs, &none);
    if (posix_spawn(&pid_, path.c_str(), &actions, &attrs, argv, envp.data()) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attrs);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~ProgramProcess() { stop(5s); }
  ProgramProcess(const ProgramProcess&) = delete;
  ProgramProcess& operator=(const ProgramProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool alive() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      pid_ = -1;
      return false;
    }
    return true;
  }
  std::optional<int> exit_status() const { return exit_status_; }

  // SIGTERM (the program closes as its window does), then the whole group is killed when it
  // has not ended within `grace`. True when it ended by itself.
  bool stop(std::chrono::milliseconds grace) {
    if (pid_ <= 0) return true;
    const pid_t group = pid_;
    ::kill(pid_, SIGTERM);
    const auto until = Clock::now() + grace;
    while (alive() && Clock::now() < until) std::this_thread::sleep_for(100ms);
    const bool ended = !alive();
    ::kill(-group, SIGKILL);  // what the web engine left behind, or the program itself
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      exit_status_ = -SIGKILL;
      pid_ = -1;
    }
    return ended;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> exit_status_;
};

struct ProcSample {
  double t = 0;  // seconds since the run started
  long rss_kb = 0;
  long anon_kb = 0;  // what the heap holds: RSS without the shared libraries and mapped files
  int threads = 0;
  int fds = 0;
};

std::optional<ProcSample> sample_process(pid_t pid, double t) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  if (!status) return std::nullopt;
  ProcSample s;
  s.t = t;
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) s.rss_kb = std::atol(line.c_str() + 6);
    if (line.rfind("RssAnon:", 0) == 0) s.anon_kb = std::atol(line.c_str() + 8);
    if (line.rfind("Threads:", 0) == 0) s.threads = std::atoi(line.c_str() + 8);
  }
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    ++s.fds;
  }
  return s;
}

// Least-squares slope of a memory figure over time, in MB per hour.
double slope_mb_per_hour(const std::vector<ProcSample>& samples,
                         long ProcSample::*field = &ProcSample::rss_kb) {
  if (samples.size() < 2) return 0.0;
  double mt = 0, mr = 0;
  for (const auto& s : samples) {
    mt += s.t;
    mr += static_cast<double>(s.*field);
  }
  mt /= static_cast<double>(samples.size());
  mr /= static_cast<double>(samples.size());
  double num = 0, den = 0;
  for (const auto& s : samples) {
    num += (s.t - mt) * (static_cast<double>(s.*field) - mr);
    den += (s.t - mt) * (s.t - mt);
  }
  if (den == 0) return 0.0;
  return num / den * 3600.0 / 1024.0;  // kB/s → MB/h
}

// What a page sees on the event channel, recorded as it arrives: a connection with the front-end's
// Origin that reads every event at once and reconnects when the channel ends it.
class EventRecorder {
 public:
  struct Line {
    std::string speaker;
    std::string text;
  };

  EventRecorder(int port, std::string origin) : port_(port), origin_(std::move(origin)) {
    thread_ = std::thread([this] { run(); });
  }
  ~EventRecorder() {
    stop_ = true;
    {
      std::lock_guard<std::mutex> lock(socket_mutex_);
      if (socket_) {
        boost::system::error_code ignored;
        socket_->shutdown(tcp::socket::shutdown_both, ignored);
        socket_->close(ignored);
      }
    }
    if (thread_.joinable()) thread_.join();
  }

  bool connected() const { return connected_; }
  int connections() const { return connections_; }

  std::map<std::string, std::size_t> counts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_;
  }
  std::vector<Line> lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  std::size_t comments_with_user() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return comments_with_user_;
  }
  std::size_t shed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return shed_;
  }
  // The first soak_step of that name from the page.
  std::optional<Json> step(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = steps_.find(name);
    if (it == steps_.end()) return std::nullopt;
    return it->second;
  }

 private:
  void run() {
    while (!stop_) {
      try {
        session();
      } catch (const std::exception&) {
      }
      connected_ = false;
      for (int i = 0; i < 5 && !stop_; ++i) std::this_thread::sleep_for(100ms);
    }
  }

  void session() {
    boost::asio::io_context io;
    tcp::socket socket(io);
    socket.connect(
        tcp::endpoint(boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(port_)));
    websocket::stream<tcp::socket&> ws(socket);
    ws.set_option(websocket::stream_base::decorator(
        [this](websocket::request_type& req) { req.set(beast::http::field::origin, origin_); }));
    ws.read_message_max(256 * 1024 * 1024);
    ws.handshake("localhost:" + std::to_string(port_), "/");
    {
      std::lock_guard<std::mutex> lock(socket_mutex_);
      if (stop_) return;
      socket_ = &socket;
    }
    connected_ = true;
    ++connections_;
    try {
      beast::flat_buffer buffer;
      while (!stop_) {
        ws.read(buffer);
        take(beast::buffers_to_string(buffer.data()));
        buffer.consume(buffer.size());
      }
    } catch (...) {
      std::lock_guard<std::mutex> lock(socket_mutex_);
      socket_ = nullptr;
      throw;
    }
    std::lock_guard<std::mutex> lock(socket_mutex_);
    socket_ = nullptr;
  }

  void take(const std::string& text) {
    Json event = Json::parse(text, nullptr, false);
    if (!event.is_object() || !event.contains("type") || !event["type"].is_string()) {
      std::lock_guard<std::mutex> lock(mutex_);
      ++counts_["(not an event)"];
      return;
    }
    const std::string type = event["type"].get<std::string>();
    const Json& data = event.contains("data") ? event["data"] : Json();
    std::lock_guard<std::mutex> lock(mutex_);
    ++counts_[type];
    if (type == "transcript_update" && data.is_object()) {
      lines_.push_back({data.value("speaker", ""), data.value("text", "")});
    } else if (type == "danmaku_message" && data.is_object()) {
      if (data.contains("user_id") && data["user_id"].is_string() &&
          !data["user_id"].get<std::string>().empty()) {
        ++comments_with_user_;
      }
    } else if (type == "events_dropped" && data.is_object() && data.contains("count") &&
               data["count"].is_number_unsigned()) {
      shed_ += data["count"].get<std::size_t>();
    } else if (type == "soak_step" && data.is_object() && data.contains("step") &&
               data["step"].is_string()) {
      const std::string name = data["step"].get<std::string>();
      if (!steps_.count(name)) {
        steps_[name] = data;
        std::cout << "  page: " << name << " " << data.dump() << std::endl;
      }
    }
  }

  int port_;
  std::string origin_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> connected_{false};
  std::atomic<int> connections_{0};
  std::mutex socket_mutex_;
  tcp::socket* socket_ = nullptr;
  mutable std::mutex mutex_;
  std::map<std::string, std::size_t> counts_;
  std::vector<Line> lines_;
  std::size_t comments_with_user_ = 0;
  std::size_t shed_ = 0;
  std::map<std::string, Json> steps_;
  std::thread thread_;
};

std::size_t rows(const tarnwick::fakes::BackendServer& backend, const std::string& table) {
  const Json parsed = Json::parse(backend.dump_table(table), nullptr, false);
  return parsed.is_array() ? parsed.size() : 0;
}

struct Options {
  double minutes = 10;
  fs::path dir;
  std::string program;
  std::vector<std::string> devices = {"soak_a", "soak_b"};
  int drop_every_s = 20;
  int comments_per_s = 200;
};

void usage() {
  std::cout << "usage: tarnwick-soak --program PATH --dir DIR [--minutes M] [--devices A,B]\n"
               "                     [--drop-every S] [--comments-per-second N]\n"
               "  Runs the program at PATH (on the current display, with the audio devices named\n"
               "  A and B) for M minutes (default 10) on the stand-ins, which it serves on ports\n"
               "  the OS picks; DIR holds the run's files. Prints the soak report; the exit\n"
               "  status is 0 when every goal was met.\n";
}

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, sep)) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

std::string url_encode(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

void touch(const fs::path& path) { std::ofstream(path) << "1\n"; }

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--minutes" && i + 1 < argc) {
      o.minutes = std::atof(argv[++i]);
    } else if (arg == "--dir" && i + 1 < argc) {
      o.dir = argv[++i];
    } else if (arg == "--program" && i + 1 < argc) {
      o.program = argv[++i];
    } else if (arg == "--devices" && i + 1 < argc) {
      o.devices = split(argv[++i], ',');
    } else if (arg == "--drop-every" && i + 1 < argc) {
      o.drop_every_s = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--comments-per-second" && i + 1 < argc) {
      o.comments_per_s = std::max(1, std::atoi(argv[++i]));
    } else {
      usage();
      return arg == "--help" || arg == "-h" ? 0 : 2;
    }
  }
  if (o.program.empty() || o.dir.empty() || o.minutes <= 0) {
    usage();
    return 2;
  }
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  std::signal(SIGHUP, on_signal);
  std::signal(SIGPIPE, SIG_IGN);

  fs::create_directories(o.dir / "page");
  fs::copy_file(fs::path(TARNWICK_SOAK_PAGE_DIR) / "index.html", o.dir / "page" / "index.html",
                fs::copy_options::overwrite_existing);
  fs::remove(o.dir / "page" / "go");
  fs::remove(o.dir / "page" / "stop");

  // The stand-ins, each on a port the OS picks.
  tarnwick::fakes::WorkflowSimulator workflows(0);
  workflows.set_plausible(true);
  tarnwick::fakes::BackendServer backend((o.dir / "backend.sqlite").string(), 0);
  auto env = workflows.env();
  env["VOLCENGINE_API_KEY"] = kSpeechKey;
  backend.set_env(env);
  auto speech = tarnwick::fakes::start_live_speech_simulator(0, kSpeechKey);
  tarnwick::fakes::LiveRoomFakeOptions live_options;
  live_options.lively = true;
  // A lively frame carries 1.6 viewer comments on average (two events, four in five of them
  // comments).
  live_options.lively_interval = std::chrono::milliseconds(
      std::max(1, static_cast<int>(std::lround(1600.0 / o.comments_per_s))));
  tarnwick::fakes::LiveRoomFake live(live_options);
  live.set_lively_paused(true);
  tarnwick::fakes::StaticServer page(o.dir / "page", 0);
  ReservedPort ws_port;

  const std::string page_url =
      page.base_url() + "/index.html?ws_port=" + std::to_string(ws_port.port()) +
      "&room=" + url_encode(live.room_url()) + "&devices=" + url_encode([&] {
        std::string joined;
        for (const auto& d : o.devices) {
          joined += (joined.empty() ? "" : ",") + d;
        }
        return joined;
      }());
  std::cout << "soak: " << o.minutes << " min, devices";
  for (const auto& d : o.devices) std::cout << " " << d;
  std::cout << ", speech drop every " << o.drop_every_s << " s, " << o.comments_per_s
            << " comments/s (one frame every " << live_options.lively_interval.count()
            << " ms), AI extraction every 5 s; files in " << o.dir.string() << std::endl;

  ProgramProcess program(
      o.program, o.dir,
      {"WS_PORT=" + std::to_string(ws_port.port()), "DEV_SERVER_URL=" + backend.base_url(),
       "volcengine_asr_url=" + speech->url(), "DEV_FRONTEND_URL=" + page_url,
       "TARNWICK_DOUYIN_SITE_HOST=" + live.site_host(),
       "TARNWICK_DOUYIN_PUSH_HOST=" + live.push_host(), "TARNWICK_DOUYIN_PUSH_TLS=0"});
  if (program.pid() <= 0) {
    std::cerr << "soak: cannot start " << o.program << std::endl;
    return 1;
  }
  int status = 1;
  {
    EventRecorder recorder(ws_port.port(), page.base_url());
    auto fail = [&](const std::string& why) {
      std::cerr << "soak: " << why << " (program output: " << (o.dir / "program.out").string()
                << ")" << std::endl;
      program.stop(20s);
      return 1;
    };
    if (!wait_for([&] { return recorder.connected() || !program.alive(); }, 60s) ||
        !program.alive()) {
      return fail("the event channel did not take a connection within 60 s");
    }
    live.set_lively_paused(false);
    touch(o.dir / "page" / "go");
    if (!wait_for([&] { return recorder.step("started").has_value() || !program.alive(); }, 90s) ||
        !program.alive()) {
      return fail("the page did not report its start within 90 s");
    }
    if (!recorder.step("started")->value("ok", false)) {
      return fail("the page could not start: " + recorder.step("started")->dump());
    }

    const auto start = Clock::now();
    const double run_s = o.minutes * 60.0;
    std::vector<ProcSample> samples;
    std::vector<ProcSample> minutes;
    double next_drop = o.drop_every_s, next_sample = 0, next_minute = 0;
    std::cout << "  minute   RSS (MB)  anon (MB)  threads  fds" << std::endl;
    while (seconds_since(start) < run_s && !interrupted() && program.alive()) {
      const double t = seconds_since(start);
      if (t >= next_drop) {
        speech->drop_all();
        next_drop += o.drop_every_s;
      }
      if (t >= next_sample) {
        if (auto s = sample_process(program.pid(), t)) {
          samples.push_back(*s);
          if (t >= next_minute) {
            minutes.push_back(*s);
            std::printf("  %6.0f   %8.1f  %9.1f  %7d  %3d\n", t / 60.0, s->rss_kb / 1024.0,
                        s->anon_kb / 1024.0, s->threads, s->fds);
            std::fflush(stdout);
            next_minute += 60;
          }
        }
        next_sample += 5;
      }
      nap(100ms);
    }
    const double ran_s = seconds_since(start);
    if (auto s = sample_process(program.pid(), ran_s)) {
      samples.push_back(*s);
      minutes.push_back(*s);
      std::printf("  %6.1f   %8.1f  %9.1f  %7d  %3d  (end of the load)\n", ran_s / 60.0,
                  s->rss_kb / 1024.0, s->anon_kb / 1024.0, s->threads, s->fds);
    }
    const bool program_died = !program.alive();

    // The end: the viewers fall silent, the page stops transcription and comments, and what was
    // under way settles at the back-end before anything is counted.
    live.set_lively_paused(true);
    nap(1s);
    touch(o.dir / "page" / "stop");
    const bool stopped =
        wait_for([&] { return recorder.step("stopped").has_value() || !program.alive(); }, 30s);
    std::size_t last_lines = 0, last_comments = 0;
    auto settled_since = Clock::now();
    wait_for(
        [&] {
          const std::size_t l = rows(backend, "transcripts");
          const std::size_t c = rows(backend, "danmaku_messages");
          if (l != last_lines || c != last_comments) {
            last_lines = l;
            last_comments = c;
            settled_since = Clock::now();
          }
          return Clock::now() - settled_since >= 3s;
        },
        30s);
    const bool was_interrupted = interrupted();
    const bool ended_by_itself = program.stop(30s);

    // ---- the report, from the stand-ins' own records ----
    std::size_t finals_sent = 0, finals_at_stop = 0;
    std::vector<tarnwick::fakes::SimConnection> connections = speech->connections();
    const auto lines = recorder.lines();
    std::multimap<std::string, std::string> received;  // text → speaker
    for (const auto& l : lines) received.emplace(l.text, l.speaker);
    std::size_t finals_received = 0, finals_missing = 0, finals_missing_at_stop = 0;
    std::map<std::string, int> connections_per_device;
    std::vector<std::string> missing_examples;
    for (const auto& c : connections) {
      if (!c.authorized) continue;
      finals_sent += c.finals_sent.size();
      finals_at_stop += c.finals_in_last_package;
      std::map<std::string, int> speakers;
      for (std::size_t i = 0; i < c.finals_sent.size(); ++i) {
        auto it = received.find(c.finals_sent[i]);
        if (it != received.end()) {
          ++finals_received;
          ++speakers[it->second];
          received.erase(it);
        } else {
          ++finals_missing;
          if (i + c.finals_in_last_package >= c.finals_sent.size()) {
            ++finals_missing_at_stop;
          } else if (missing_examples.size() < 5) {
            missing_examples.push_back(c.finals_sent[i]);
          }
        }
      }
      std::string device = "(no line of its own)";
      int best = 0;
      for (const auto& [speaker, n] : speakers) {
        if (n > best) {
          best = n;
          device = speaker;
        }
      }
      ++connections_per_device[device];
    }
    const std::size_t flushed_lines = received.size();  // updates that are no final sent
    const std::size_t lines_stored = rows(backend, "transcripts");
    std::size_t comments_sent = 0, comments_sent_with_user = 0;
    const auto pushes = live.connections();
    for (const auto& c : pushes) {
      comments_sent += c.chats_sent;
      comments_sent_with_user += c.chats_with_user_sent;
    }
    const auto counts = recorder.counts();
    auto count = [&](const std::string& type) {
      auto it = counts.find(type);
      return it == counts.end() ? std::size_t{0} : it->second;
    };
    const std::size_t updates = count("transcript_update");
    const std::size_t comments_received = count("danmaku_message");
    const std::size_t comments_saved = rows(backend, "danmaku_messages");

    std::cout << "\nsoak report (" << ran_s / 60.0 << " min under load"
              << (was_interrupted ? ", interrupted" : "") << ")\n";
    std::printf("  transcript  finals sent by the speech stand-in         %8zu\n", finals_sent);
    std::printf("              of those answered to the end of the stream %8zu\n", finals_at_stop);
    std::printf("              transcript_update received                 %8zu\n", updates);
    std::printf("                 carrying a final sent                   %8zu\n", finals_received);
    std::printf("                 interim text committed at a reconnect/stop %5zu\n",
                flushed_lines);
    std::printf("              lines stored by the back-end stand-in      %8zu\n", lines_stored);
    std::printf("  comments    comments sent by the live room             %8zu\n", comments_sent);
    std::printf("              of those naming a user                     %8zu\n",
                comments_sent_with_user);
    std::printf("              danmaku_message received                   %8zu\n",
                comments_received);
    std::printf("                 naming a user                           %8zu\n",
                recorder.comments_with_user());
    std::printf("              comments saved by the back-end stand-in    %8zu\n", comments_saved);
    std::printf("              rate sent                                  %8.1f /s\n",
                static_cast<double>(comments_sent) / std::max(1.0, ran_s));
    std::printf("  channel     page connections made                      %8d\n",
                recorder.connections());
    std::printf("              danmaku_message shed (events_dropped)      %8zu\n", recorder.shed());
    std::printf("  speech      connections accepted                       %8zu\n",
                speech->accepted_count());
    for (const auto& [device, n] : connections_per_device) {
      std::printf("              reconnects of %-28s %8d\n", device.c_str(), n - 1);
    }
    std::printf("  live room   push connections                           %8zu\n", pushes.size());
    std::cout << "  events received by type:";
    for (const auto& [type, n] : counts) std::cout << " " << type << "=" << n;
    std::cout << "\n";
    if (!missing_examples.empty()) {
      std::cout << "  finals sent but never received, e.g.:\n";
      for (const auto& m : missing_examples) std::cout << "    " << m << "\n";
    }

    std::cout << "\n  dropped on purpose, and so not counted as lost:\n"
                 "    - a comment without a user is shown (danmaku_message) but never saved;\n"
                 "    - gifts, likes and entries are no comments and produce no event;\n"
                 "    - a final repeated within one speech connection, or one that starts before\n"
                 "      the device's last committed line ends, is not committed again;\n"
                 "    - results that arrive after transcription stopped (the answer to the end of\n"
                 "      the stream) are dropped;\n"
                 "    - the interim text pending at a reconnect or at the stop is committed as a\n"
                 "      line of its own (an extra transcript_update, stored like the others).\n";

    // Memory: after the first 10 minutes, or over the second half of a shorter run.
    std::vector<ProcSample> tail;
    // A run needs five minutes or more past the first ten for a slope of their own.
    const bool long_run = ran_s >= 900.0;
    for (const auto& s : samples) {
      if (long_run ? s.t >= 600.0 : s.t >= ran_s / 2) tail.push_back(s);
    }
    const double slope = slope_mb_per_hour(tail);
    const double anon_slope = slope_mb_per_hour(tail, &ProcSample::anon_kb);
    // Threads and descriptors: the median of the samples in a window after the warm-up and in
    // the last one under load, so that workers and connections in passing (a reconnect, a
    // save, a burst of calls) do not count either way. A long run takes five-minute windows: a
    // burst of half a minute filled half of a one-minute window and could tip its median.
    auto median = [&](double from, double to, int ProcSample::*field) {
      std::vector<int> values;
      for (const auto& s : samples) {
        if (s.t >= from && s.t <= to) values.push_back(s.*field);
      }
      if (values.empty()) return -1;
      std::sort(values.begin(), values.end());
      return values[values.size() / 2];
    };
    // The first window begins after the warm-up, when every device, connection and worker is
    // up.
    const double warm_up = std::min(60.0, ran_s / 4);
    const double window = long_run ? 300.0 : warm_up;
    const int threads_start = median(warm_up, warm_up + window, &ProcSample::threads);
    const int threads_end = median(ran_s - window, ran_s + 1, &ProcSample::threads);
    const int fds_start = median(warm_up, warm_up + window, &ProcSample::fds);
    const int fds_end = median(ran_s - window, ran_s + 1, &ProcSample::fds);
    {
      std::ofstream csv(o.dir / "samples.csv");
      csv << "seconds,rss_kb,anon_kb,threads,fds\n";
      for (const auto& s : samples) {
        csv << s.t << "," << s.rss_kb << "," << s.anon_kb << "," << s.threads << "," << s.fds
            << "\n";
      }
    }
    std::printf("\n  memory      RSS slope %s        %+8.2f MB/h\n",
                long_run ? "after the first 10 minutes" : "over the second half (run < 15 min)",
                slope);
    std::printf("              anonymous (heap) slope            %+8.2f MB/h\n", anon_slope);
    std::printf(
        "  threads     start %d, end %d (median in a window after the warm-up and in the last)\n",
        threads_start, threads_end);
    std::printf("  fds         start %d, end %d\n", fds_start, fds_end);

    const bool finals_ok = finals_missing == finals_missing_at_stop;
    const bool lines_ok = lines_stored == updates;
    const bool comments_ok = comments_received == comments_sent;
    const bool saved_ok = comments_saved == comments_sent_with_user;
    const bool memory_ok = slope < 1.0;
    const bool threads_ok = threads_end <= threads_start;
    const bool fds_ok = fds_end <= fds_start;
    const bool run_ok = !program_died && stopped && !was_interrupted;
    auto verdict = [](bool ok) { return ok ? "met" : "MISSED"; };
    std::cout << "\n  goals\n";
    std::printf(
        "    every final sent reached the page (but those at the stop)   %s (%zu missing)\n",
        verdict(finals_ok), finals_missing - finals_missing_at_stop);
    std::printf("    every transcript_update stored                              %s\n",
                verdict(lines_ok));
    std::printf("    every comment sent reached the page                         %s\n",
                verdict(comments_ok));
    std::printf("    every comment naming a user saved                           %s\n",
                verdict(saved_ok));
    std::printf("    memory slope under 1 MB/h                                   %s\n",
                verdict(memory_ok));
    std::printf("    no thread growth                                            %s\n",
                verdict(threads_ok));
    std::printf("    no file-descriptor growth                                   %s\n",
                verdict(fds_ok));
    std::printf("    the run completed (program up, page stopped, not interrupted) %s%s\n",
                verdict(run_ok),
                ended_by_itself ? "" : " (the program had to be killed at the end)");
    std::cout << std::flush;
    status = finals_ok && lines_ok && comments_ok && saved_ok && memory_ok && threads_ok &&
                     fds_ok && run_ok
                 ? 0
                 : 1;
  }
  return status;
}
