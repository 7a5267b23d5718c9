// bench-footprint: what the program costs beside the floor (one GTK window with one web view
// on the same page). Over several starts of each: start → page loaded, and the memory of the
// UI process and of its whole process tree 10 s after the load. Then the program's CPU time and
// wake-ups per second, per thread, idle on the reference front-end (logged in, nothing running)
// and while it plays a test file with comments streaming in and the overlay shown, with the web
// engine's processes beside it; and its memory after a flood of comments and transcript lines.
// scripts/bench-footprint provides the display; this program starts the stand-ins of every
// outside service and everything else, and ends what it starts.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/backend_server.hpp"
#include "fakes/live_room_fake.hpp"
#include "fakes/speech_simulator.hpp"
#include "fakes/static_server.hpp"
#include "fakes/workflow_simulator.hpp"
#include "support/wav.hpp"
#include "support/ws_test_client.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr const char* kSpeechKey = "footprint-speech-key";
constexpr const char* kProgramLoaded = "✅ WebView 窗口已完全加载";
constexpr const char* kFloorLoaded = "loaded";

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Waits for `ready`, polling every `step`; false at the deadline.
bool wait_for(const std::function<bool()>& ready, std::chrono::milliseconds timeout,
              std::chrono::milliseconds step = 20ms) {
  const auto until = Clock::now() + timeout;
  while (!ready()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

// A loopback port the OS chose, free again by the time the program binds it.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// A child in a process group of its own, standard output and error into `out`; ended with its
// whole group (the web engine's helpers with it).
class Child {
 public:
  Child(const std::vector<std::string>& args, const fs::path& dir, const fs::path& out,
        const std::vector<std::string>& extra_env) {
    fs::create_directories(dir / "home");
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string item = *e;
      if (item.rfind("HOME=", 0) == 0 || item.rfind("WS_PORT=", 0) == 0) continue;
      env.push_back(item);
    }
    env.push_back("HOME=" + (dir / "home").string());
    for (const auto& e : extra_env) env.push_back(e);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_text = args;
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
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
    started_ = Clock::now();
    if (posix_spawn(&pid_, argv[0], &actions, &attrs, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attrs);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  Clock::time_point started() const { return started_; }
  bool alive() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  }
  // SIGTERM, up to 10 s to end, then the whole group is killed.
  void stop() {
    if (pid_ <= 0) return;
    const pid_t group = pid_;
    ::kill(pid_, SIGTERM);
    wait_for([&] { return !alive(); }, 10s, 50ms);
    ::kill(-group, SIGKILL);
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  Clock::time_point started_;
};

// ---- /proc ----

std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_file(it->path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent &&
        state != 'Z') {
      found.push_back(std::stoi(name));
    }
  }
  return found;
}

// `root` and everything under it.
std::vector<pid_t> tree_of(pid_t root) {
  std::vector<pid_t> all{root};
  for (std::size_t i = 0; i < all.size(); ++i) {
    for (pid_t child : children_of(all[i])) all.push_back(child);
  }
  return all;
}

std::string comm_of(const fs::path& dir) {
  std::string comm = read_file(dir / "comm");
  while (!comm.empty() && (comm.back() == '\n' || comm.back() == ' ')) comm.pop_back();
  return comm;
}

struct Memory {
  double rss_mb = 0;
  double pss_mb = 0;
  double anon_mb = 0;  // private memory of the process's own: no file page the system may drop
};

Memory memory_of(pid_t pid) {
  Memory m;
  std::istringstream rollup(read_file("/proc/" + std::to_string(pid) + "/smaps_rollup"));
  std::string key;
  long kb = 0;
  std::string unit;
  while (rollup >> key) {
    if (key == "Rss:" && rollup >> kb >> unit) m.rss_mb = kb / 1024.0;
    if (key == "Pss:" && rollup >> kb >> unit) m.pss_mb = kb / 1024.0;
    if (key == "Anonymous:" && rollup >> kb >> unit) m.anon_mb = kb / 1024.0;
  }
  return m;
}

// The process's CPU time so far, dead threads included (seconds).
double cpu_seconds(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct ThreadSample {
  std::string name;
  double cpu_s = 0;                 // from schedstat: nanoseconds on a CPU
  unsigned long long switches = 0;  // voluntary + nonvoluntary
};

std::map<pid_t, ThreadSample> threads_of(pid_t pid) {
  std::map<pid_t, ThreadSample> found;
  const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (auto it = fs::directory_iterator(tasks, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    ThreadSample t;
    t.name = comm_of(it->path());
    std::istringstream sched(read_file(it->path() / "schedstat"));
    unsigned long long ns = 0;
    sched >> ns;
    t.cpu_s = static_cast<double>(ns) / 1e9;
    std::istringstream status(read_file(it->path() / "status"));
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
          line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        t.switches += std::stoull(line.substr(line.find(':') + 1));
      }
    }
    found[std::stoi(it->path().filename().string())] = t;
  }
  return found;
}

struct ProcessCost {
  std::string name;
  double cpu_percent = 0;
  double wakeups_per_s = 0;
  // Per thread name (threads of one name summed): wake-ups per second, CPU percent.
  std::vector<std::tuple<std::string, double, double>> threads;
};

// Samples every process of the tree at the start and the end of `seconds`.
std::vector<ProcessCost> cost_over(pid_t root, double seconds) {
  struct Start {
    std::string name;
    double cpu = 0;
    std::map<pid_t, ThreadSample> threads;
  };
  std::map<pid_t, Start> start;
  for (pid_t pid : tree_of(root)) {
    start[pid] = {comm_of("/proc/" + std::to_string(pid)), cpu_seconds(pid), threads_of(pid)};
  }
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  std::vector<ProcessCost> costs;
  for (pid_t pid : tree_of(root)) {
    auto before = start.find(pid);
    if (before == start.end()) continue;  // started meanwhile: no whole window to show
    const double elapsed = seconds_since(t0);
    ProcessCost c;
    c.name = before->second.name + " (" + std::to_string(pid) + ")";
    c.cpu_percent = (cpu_seconds(pid) - before->second.cpu) / elapsed * 100.0;
    std::map<std::string, std::pair<double, double>> by_name;  // wake-ups, cpu seconds
    unsigned long long switches = 0;
    for (const auto& [tid, now] : threads_of(pid)) {
      auto was = before->second.threads.find(tid);
      const unsigned long long s0 = was == before->second.threads.end() ? 0 : was->second.switches;
      const double c0 = was == before->second.threads.end() ? 0 : was->second.cpu_s;
      switches += now.switches - s0;
      by_name[now.name].first += static_cast<double>(now.switches - s0);
      by_name[now.name].second += now.cpu_s - c0;
    }
    c.wakeups_per_s = static_cast<double>(switches) / elapsed;
    for (const auto& [name, v] : by_name) {
      c.threads.emplace_back(name, v.first / elapsed, v.second / elapsed * 100.0);
    }
    std::sort(c.threads.begin(), c.threads.end(),
              [](const auto& a, const auto& b) { return std::get<1>(a) > std::get<1>(b); });
    costs.push_back(std::move(c));
  }
  return costs;
}

void print_costs(const std::string& title, const std::vector<ProcessCost>& costs) {
  std::printf("\n%s\n", title.c_str());
  std::printf("  %-34s %10s %12s\n", "process / thread", "CPU %", "wake-ups/s");
  for (const auto& c : costs) {
    std::printf("  %-34s %10.3f %12.1f\n", c.name.c_str(), c.cpu_percent, c.wakeups_per_s);
    int shown = 0;
    for (const auto& [name, wakeups, cpu] : c.threads) {
      if (wakeups < 0.05 && cpu < 0.005) continue;
      if (++shown > 12) break;
      std::printf("    %-32s %10.3f %12.1f\n", name.c_str(), cpu, wakeups);
    }
  }
  std::fflush(stdout);
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct StartFigures {
  double load_s = 0;
  Memory ui;
  Memory tree;
  int processes = 0;
  bool ffmpeg_mapped = false;
};

bool maps_ffmpeg(pid_t pid) {
  return read_file("/proc/" + std::to_string(pid) + "/maps").find("libavcodec") !=
         std::string::npos;
}

Memory tree_memory(pid_t root, int* processes) {
  Memory sum;
  const auto tree = tree_of(root);
  for (pid_t pid : tree) {
    const Memory m = memory_of(pid);
    sum.rss_mb += m.rss_mb;
    sum.pss_mb += m.pss_mb;
  }
  if (processes) *processes = static_cast<int>(tree.size());
  return sum;
}

struct Options {
  std::string program;
  std::string floor;
  fs::path frontend;
  fs::path dir;
  int starts = 5;
  double settle_s = 10;
  double idle_s = 60;
  double work_s = 60;
  int comments_per_s = 100;
  int flood_comments = 200000;
  int flood_lines = 10000;
  bool startup_only = false;  // the start-up and memory table alone
  // Run with the UI process's id and "before" or "after" just before each flood figure is
  // taken, for a look inside (a heap profile, the allocator's statistics).
  std::string probe;
};

// The stand-ins every start of the program talks to.
struct Stack {
  explicit Stack(const Options& o)
      : backend((o.dir / "backend.sqlite").string(), 0), page(o.frontend, 0) {
    workflows.set_plausible(true);
    auto env = workflows.env();
    env["VOLCENGINE_API_KEY"] = kSpeechKey;
    backend.set_env(env);
    speech.set_accepted_key(kSpeechKey);
  }
  tarnwick::fakes::WorkflowSimulator workflows{0};
  tarnwick::fakes::BackendServer backend;
  tarnwick::fakes::SpeechSimulator speech;
  tarnwick::fakes::StaticServer page;
};

std::string url_encode(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// One start of the program on the stack, with `live` as its live site.
class ProgramRun {
 public:
  ProgramRun(const Options& o, Stack& stack, const tarnwick::fakes::LiveRoomFake* live,
             const fs::path& dir, const std::string& query)
      : dir_(dir), ws_port_(free_port()) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::vector<std::string> env{
        "WS_PORT=" + std::to_string(ws_port_), "DEV_SERVER_URL=" + stack.backend.base_url(),
        "volcengine_asr_url=" + stack.speech.url(),
        "DEV_FRONTEND_URL=" + stack.page.base_url() + "/index.html" + query};
    if (live) {
      env.push_back("TARNWICK_DOUYIN_SITE_HOST=" + live->site_host());
      env.push_back("TARNWICK_DOUYIN_PUSH_HOST=" + live->push_host());
      env.push_back("TARNWICK_DOUYIN_PUSH_TLS=0");
    }
    child_ =
        std::make_unique<Child>(std::vector<std::string>{o.program}, dir, dir / "program.out", env);
    origin_ = stack.page.base_url();
  }

  Child& child() { return *child_; }
  fs::path out() const { return dir_ / "program.out"; }

  bool wait_loaded(std::chrono::seconds timeout) {
    return wait_for(
               [&] {
                 return read_file(out()).find(kProgramLoaded) != std::string::npos ||
                        !child_->alive();
               },
               timeout, 5ms) &&
           child_->alive();
  }

  // The page's selftest_footprint_ready event, as the event channel carries it to any page.
  std::optional<Json> wait_ready(std::chrono::seconds timeout) {
    tarnwick::testing::WsConnectOptions options;
    options.origin = origin_;
    const auto until = Clock::now() + timeout;
    while (Clock::now() < until && child_->alive()) {
      if (!client_ || !client_->is_open()) {
        // A client that failed to connect takes no second attempt: a fresh one does.
        client_ = std::make_unique<tarnwick::testing::WsTestClient>();
        if (!client_->connect("localhost", ws_port_, options)) {
          client_.reset();
          std::this_thread::sleep_for(200ms);
          continue;
        }
      }
      for (const auto& text : client_->messages()) {
        auto msg = Json::parse(text, nullptr, false);
        if (msg.is_object() && msg.value("type", "") == "selftest_footprint_ready") {
          return msg.value("data", Json());
        }
      }
      client_->wait_for_messages(client_->message_count() + 1, 500ms);
    }
    return std::nullopt;
  }

  // The listening page goes away, so it costs nothing while the program is measured.
  void leave() {
    if (client_) client_->close();
    client_.reset();
  }

 private:
  fs::path dir_;
  int ws_port_;
  std::string origin_;
  std::unique_ptr<Child> child_;
  std::unique_ptr<tarnwick::testing::WsTestClient> client_;
};

void run_probe(const Options& o, pid_t pid, const char* phase) {
  if (o.probe.empty()) return;
  const std::string command = o.probe + " " + std::to_string(pid) + " " + phase;
  if (std::system(command.c_str()) != 0)
    std::cerr << "footprint: the probe failed: " << command << "\n";
}

void usage() {
  std::cerr << "usage: bench-footprint --program PATH --floor PATH --frontend DIR --dir DIR\n"
               "  [--starts N] [--idle S] [--work S] [--comments-per-second N]\n"
               "  [--flood-comments N] [--flood-lines N] [--settle S] [--startup-only]\n"
               "  [--probe COMMAND]\n";
}

int run(const Options& o) {
  Stack stack(o);
  const std::string plain_query;  // the page as a newcomer opens it
  std::cout << "footprint: " << o.starts << " starts each, memory " << o.settle_s
            << " s after the load; files in " << o.dir.string() << std::endl;

  // ---- start-up and memory: the floor and the program by turns, so that a change in the
  // machine's load falls on both ----
  std::vector<StartFigures> floor, ours;
  auto start_floor = [&](int i) {
    const fs::path dir = o.dir / ("floor-" + std::to_string(i));
    fs::remove_all(dir);
    fs::create_directories(dir);
    // The floor gets the address the program gives its main window.
    Child child(
        {o.floor, stack.page.base_url() + "/index.html?ws_port=" + std::to_string(free_port())},
        dir, dir / "floor.out", {});
    if (!wait_for(
            [&] {
              return read_file(dir / "floor.out").find(kFloorLoaded) != std::string::npos ||
                     !child.alive();
            },
            60s, 5ms) ||
        !child.alive()) {
      std::cerr << "footprint: the floor did not load its page (" << (dir / "floor.out").string()
                << ")" << std::endl;
      return false;
    }
    StartFigures f;
    f.load_s = seconds_since(child.started());
    std::this_thread::sleep_for(std::chrono::duration<double>(o.settle_s));
    f.ui = memory_of(child.pid());
    f.tree = tree_memory(child.pid(), &f.processes);
    floor.push_back(f);
    child.stop();
    return true;
  };
  auto start_program = [&](int i) {
    ProgramRun run(o, stack, nullptr, o.dir / ("program-" + std::to_string(i)), plain_query);
    if (!run.wait_loaded(60s)) {
      std::cerr << "footprint: the program did not load its page (" << run.out().string() << ")"
                << std::endl;
      return false;
    }
    StartFigures f;
    f.load_s = seconds_since(run.child().started());
    std::this_thread::sleep_for(std::chrono::duration<double>(o.settle_s));
    f.ui = memory_of(run.child().pid());
    f.tree = tree_memory(run.child().pid(), &f.processes);
    f.ffmpeg_mapped = maps_ffmpeg(run.child().pid());
    ours.push_back(f);
    return true;
  };
  for (int i = 0; i < o.starts; ++i) {
    if (!start_floor(i) || !start_program(i)) return 1;
  }
  auto med = [](const std::vector<StartFigures>& v, auto field) {
    std::vector<double> values;
    for (const auto& f : v) values.push_back(field(f));
    return median(values);
  };
  struct Row {
    const char* figure;
    std::function<double(const StartFigures&)> get;
    double allowance;
    const char* unit;
  };
  const std::vector<Row> rows{
      {"start -> page loaded", [](const StartFigures& f) { return f.load_s; }, 0.3, "s"},
      {"UI process RSS", [](const StartFigures& f) { return f.ui.rss_mb; }, 30, "MB"},
      {"UI process PSS", [](const StartFigures& f) { return f.ui.pss_mb; }, -1, "MB"},
      {"process tree RSS", [](const StartFigures& f) { return f.tree.rss_mb; }, -1, "MB"},
      {"process tree PSS", [](const StartFigures& f) { return f.tree.pss_mb; }, -1, "MB"},
      {"processes in the tree",
       [](const StartFigures& f) { return static_cast<double>(f.processes); }, -1, ""},
  };
  std::printf("\nstart-up and memory (median of %d starts; memory %.0f s after the load)\n",
              o.starts, o.settle_s);
  std::printf("  %-24s %10s %10s %10s  %s\n", "figure", "floor", "Tarnwick", "difference", "goal");
  for (const auto& r : rows) {
    const double a = med(floor, r.get), b = med(ours, r.get);
    std::string goal = "-";
    if (r.allowance >= 0) {
      char text[64];
      std::snprintf(text, sizeof text, "floor + %g %s: %s", r.allowance, r.unit,
                    b <= a + r.allowance ? "met" : "MISSED");
      goal = text;
    }
    std::printf("  %-24s %10.2f %10.2f %+10.2f  %s\n", r.figure, a, b, b - a, goal.c_str());
  }
  std::printf("  every start (floor | Tarnwick): load s, UI RSS MB, UI PSS MB, tree PSS MB\n");
  for (int i = 0; i < o.starts; ++i) {
    std::printf("    %d: %.2f %.1f %.1f %.1f | %.2f %.1f %.1f %.1f%s\n", i + 1, floor[i].load_s,
                floor[i].ui.rss_mb, floor[i].ui.pss_mb, floor[i].tree.pss_mb, ours[i].load_s,
                ours[i].ui.rss_mb, ours[i].ui.pss_mb, ours[i].tree.pss_mb,
                ours[i].ffmpeg_mapped ? "  (FFmpeg mapped)" : "");
  }
  std::fflush(stdout);
  if (o.startup_only) return 0;

  // ---- idle: logged in, nothing running ----
  Memory idle_memory;
  {
    ProgramRun run(o, stack, nullptr, o.dir / "idle", "?selftest=footprint");
    const auto ready = run.wait_ready(90s);
    if (!ready || !ready->value("ok", false)) {
      std::cerr << "footprint: the page did not log in: " << (ready ? ready->dump() : "no answer")
                << " (" << run.out().string() << ")" << std::endl;
      return 1;
    }
    run.leave();
    std::this_thread::sleep_for(5s);  // what the login set off settles
    const auto costs = cost_over(run.child().pid(), o.idle_s);
    idle_memory = memory_of(run.child().pid());
    print_costs("idle for " + std::to_string(static_cast<int>(o.idle_s)) +
                    " s, logged in, nothing running (goal for the UI process: < 0.1 % of a core, "
                    "< 20 wake-ups/s)",
                costs);
    if (!costs.empty()) {
      std::printf("  UI process: %.3f %% of a core (%s), %.1f wake-ups/s (%s)\n",
                  costs.front().cpu_percent, costs.front().cpu_percent < 0.1 ? "met" : "MISSED",
                  costs.front().wakeups_per_s, costs.front().wakeups_per_s < 20 ? "met" : "MISSED");
    }
  }

  // ---- working: a test file, comments, the overlay ----
  const fs::path file = o.dir / "speech.wav";
  tarnwick::testing::write_tone_wav(file, 16000, o.work_s + 30);
  {
    // A line about every second.
    std::vector<tarnwick::fakes::SimStep> script;
    for (int frame = 5, n = 0; frame < 5 * static_cast<int>(o.work_s + 30); frame += 5, ++n) {
      script.push_back(tarnwick::fakes::SimStep::result_after(
          frame, {{"第 " + std::to_string(n) + " 句测试字幕", n * 1000, n * 1000 + 900, true}}));
    }
    stack.speech.set_script(script);
    tarnwick::fakes::LiveRoomFakeOptions live_options;
    live_options.lively = true;
    // A lively frame carries 1.6 viewer comments on average.
    live_options.lively_interval =
        std::chrono::milliseconds(std::max(1, static_cast<int>(1600 / o.comments_per_s)));
    tarnwick::fakes::LiveRoomFake live(live_options);
    ProgramRun run(o, stack, &live, o.dir / "work",
                   "?selftest=footprint&work=1&file=" + url_encode(file.string()) +
                       "&room=" + url_encode(live.room_url()));
    const auto ready = run.wait_ready(90s);
    if (!ready || !ready->value("ok", false)) {
      std::cerr << "footprint: the page could not start the work: "
                << (ready ? ready->dump() : "no answer") << " (" << run.out().string() << ")"
                << std::endl;
      return 1;
    }
    run.leave();
    std::this_thread::sleep_for(3s);
    std::size_t chats_before = 0;
    for (const auto& c : live.connections()) chats_before += c.chats_sent;
    const auto costs = cost_over(run.child().pid(), o.work_s);
    std::size_t chats_after = 0;
    for (const auto& c : live.connections()) chats_after += c.chats_sent;
    print_costs("working for " + std::to_string(static_cast<int>(o.work_s)) +
                    " s: a test file, comments, the overlay shown (goal for the UI process: < 2 "
                    "% of a core)",
                costs);
    if (!costs.empty()) {
      std::printf("  UI process: %.3f %% of a core (%s); comments sent %.1f/s\n",
                  costs.front().cpu_percent, costs.front().cpu_percent < 2 ? "met" : "MISSED",
                  static_cast<double>(chats_after - chats_before) / o.work_s);
    }
  }

  // ---- memory after a flood: comments as fast as the room sends them, and lines ----
  {
    // The lines come in the minute after the first 15 s of the file, so that the run's own
    // baseline is taken before them.
    const int first_frame = 75, frames = 300;
    const int per_frame = (o.flood_lines + frames - 1) / frames;
    std::vector<tarnwick::fakes::SimStep> script;
    int n = 0;
    for (int frame = first_frame; n < o.flood_lines; ++frame) {
      std::vector<tarnwick::fakes::SimUtterance> lines;
      for (int k = 0; k < per_frame && n < o.flood_lines; ++k, ++n) {
        lines.push_back({"第 " + std::to_string(n) + " 行：一行转录文字，长度与平常的一句话相当",
                         n * 20, n * 20 + 15, true});
      }
      script.push_back(tarnwick::fakes::SimStep::result_after(frame, std::move(lines)));
    }
    stack.speech.set_script(script);
    tarnwick::fakes::LiveRoomFakeOptions live_options;
    live_options.lively = true;
    live_options.lively_interval = 1ms;
    tarnwick::fakes::LiveRoomFake live(live_options);
    live.set_lively_paused(true);
    ProgramRun run(o, stack, &live, o.dir / "flood",
                   "?selftest=footprint&work=1&file=" + url_encode(file.string()) +
                       "&room=" + url_encode(live.room_url()));
    const auto ready = run.wait_ready(90s);
    if (!ready || !ready->value("ok", false)) {
      std::cerr << "footprint: the page could not start the flood: "
                << (ready ? ready->dump() : "no answer") << " (" << run.out().string() << ")"
                << std::endl;
      return 1;
    }
    run.leave();
    std::this_thread::sleep_for(std::chrono::duration<double>(o.settle_s));
    run_probe(o, run.child().pid(), "before");
    const Memory before = memory_of(run.child().pid());  // working, before the flood
    live.set_lively_paused(false);
    auto chats = [&] {
      std::size_t sum = 0;
      for (const auto& c : live.connections()) sum += c.chats_sent;
      return sum;
    };
    const auto flood_start = Clock::now();
    wait_for([&] { return chats() >= static_cast<std::size_t>(o.flood_comments); }, 900s, 200ms);
    live.set_lively_paused(true);
    const double flood_s = seconds_since(flood_start);
    std::size_t lines_sent = 0;
    for (const auto& c : stack.speech.connections()) lines_sent += c.finals_sent.size();
    const Memory at_silence = memory_of(run.child().pid());
    // A program on busy cores may still be working through what the room sent; it has caught up
    // once it has saved everything, which the back-end sees as a spell without requests.
    const auto silence = Clock::now();
    const double caught_up_s = [&] {
      constexpr auto kQuietSpell = 3s;
      std::size_t seen = stack.backend.request_count();
      auto last_change = Clock::now();
      wait_for(
          [&] {
            const std::size_t now = stack.backend.request_count();
            if (now != seen) {
              seen = now;
              last_change = Clock::now();
            }
            return Clock::now() - last_change >= kQuietSpell;
          },
          300s, 100ms);
      return std::chrono::duration<double>(last_change - silence).count();
    }();
    std::this_thread::sleep_for(std::chrono::duration<double>(o.settle_s));
    run_probe(o, run.child().pid(), "after");
    const Memory after = memory_of(run.child().pid());
    std::printf("\nmemory after a flood (UI process, %.0f s after the program caught up)\n",
                o.settle_s);
    std::printf("  comments sent %zu in %.0f s, transcript lines sent %zu\n", chats(), flood_s,
                lines_sent);
    std::printf(
        "  the program caught up %.1f s after the room fell silent; RSS at the silence %.1f MB, "
        "anonymous %.1f MB\n",
        std::max(0.0, caught_up_s), at_silence.rss_mb, at_silence.anon_mb);
    std::printf(
        "  RSS idle (logged in) %.1f MB, after the flood %.1f MB: %+.1f MB (goal: within "
        "20 MB: %s)\n",
        idle_memory.rss_mb, after.rss_mb, after.rss_mb - idle_memory.rss_mb,
        std::abs(after.rss_mb - idle_memory.rss_mb) <= 20 ? "met" : "MISSED");
    std::printf("  RSS of this run working before the flood %.1f MB: %+.1f MB\n", before.rss_mb,
                after.rss_mb - before.rss_mb);
    std::printf("  PSS idle %.1f MB, before the flood %.1f MB, after %.1f MB\n", idle_memory.pss_mb,
                before.pss_mb, after.pss_mb);
    // What grows with a broadcast on purpose: the transcript (each line and its committed
    // segment stay for the AI extraction and the export) and the ids of the viewers whose profile
    // went to the back-end once. Each stored line is one POST to /transcripts.
    const std::size_t lines_kept = stack.backend.requests_to("POST", "/transcripts").size();
    const Json users = Json::parse(stack.backend.dump_table("danmaku_users"), nullptr, false);
    const std::size_t viewers_kept = users.is_array() ? users.size() : 0;
    // The line, its timing and its entry among the committed segments, with the list's spare
    // room: what a heap profile of the flood finds per line at 10,000 lines.
    constexpr double kBytesPerKeptLine = 510;
    std::printf(
        "  kept on purpose: the transcript, %zu lines (about %.1f MB: each line with its timing "
        "and committed segment), and %zu viewer ids the comment service sent a profile for\n",
        lines_kept, lines_kept * kBytesPerKeptLine / (1024 * 1024), viewers_kept);
    std::printf(
        "  anonymous memory idle %.1f MB, before the flood %.1f MB, after %.1f MB (RSS also "
        "holds file pages, which a busy machine takes back and hands in again)\n",
        idle_memory.anon_mb, before.anon_mb, after.anon_mb);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (arg == "--program") {
      o.program = next();
    } else if (arg == "--floor") {
      o.floor = next();
    } else if (arg == "--frontend") {
      o.frontend = next();
    } else if (arg == "--dir") {
      o.dir = next();
    } else if (arg == "--starts") {
      o.starts = std::max(1, std::atoi(next().c_str()));
    } else if (arg == "--settle") {
      o.settle_s = std::max(0.0, std::atof(next().c_str()));
    } else if (arg == "--startup-only") {
      o.startup_only = true;
    } else if (arg == "--idle") {
      o.idle_s = std::max(1.0, std::atof(next().c_str()));
    } else if (arg == "--work") {
      o.work_s = std::max(1.0, std::atof(next().c_str()));
    } else if (arg == "--comments-per-second") {
      o.comments_per_s = std::max(1, std::atoi(next().c_str()));
    } else if (arg == "--flood-comments") {
      o.flood_comments = std::max(1, std::atoi(next().c_str()));
    } else if (arg == "--flood-lines") {
      o.flood_lines = std::max(1, std::atoi(next().c_str()));
    } else if (arg == "--probe") {
      o.probe = next();
    } else {
      usage();
      return arg == "--help" || arg == "-h" ? 0 : 2;
    }
  }
  if (o.program.empty() || o.floor.empty() || o.frontend.empty() || o.dir.empty()) {
    usage();
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  // The children start in folders of their own.
  o.program = fs::absolute(o.program).string();
  o.floor = fs::absolute(o.floor).string();
  o.frontend = fs::absolute(o.frontend);
  o.dir = fs::absolute(o.dir);
  fs::create_directories(o.dir);
  try {
    return run(o);
  } catch (const std::exception& e) {
    std::cerr << "footprint: " << e.what() << std::endl;
    return 1;
  }
}
