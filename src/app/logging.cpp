#include "app/logging.hpp"

#include <cstddef>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "app/directories.hpp"
#include "app/log_writer.hpp"
#include "app/settings.hpp"
#include "platform/clock.hpp"

namespace tarnwick::app {

namespace {

class LevelName : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    const std::string_view name = level_name(msg.level);
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelName>();
  }

 private:
  static std::string_view level_name(spdlog::level::level_enum level) {
    switch (level) {
      case spdlog::level::trace:
      case spdlog::level::debug:
        return "DEBUG";
      case spdlog::level::info:
        return "INFO";
      case spdlog::level::warn:
        return "WARNING";
      case spdlog::level::err:
        return "ERROR";
      default:
        return "CRITICAL";
    }
  }
};

// Messages carry arguments from the page and bodies from outside services, which may be of any
// size: a message is written up to kMaxLogCharacters characters (whole UTF-8 sequences), and a
// longer one ends with how long it was, so one 10 MB argument cannot make a 10 MB log line.
constexpr std::size_t kMaxLogCharacters = 500;

class CutMessage : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    const std::string_view text(msg.payload.data(), msg.payload.size());
    const std::size_t end = cut_point(text);
    dest.append(text.data(), text.data() + end);
    if (end < text.size()) {
      const std::string note = "…（已截断，共 " + std::to_string(text.size()) + " 字节）";
      dest.append(note.data(), note.data() + note.size());
    }
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<CutMessage>();
  }

 private:
  static std::size_t cut_point(std::string_view text) {
    if (text.size() <= kMaxLogCharacters) return text.size();
    std::size_t characters = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      // A byte that does not continue a UTF-8 sequence starts a character.
      if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 &&
          ++characters > kMaxLogCharacters) {
        return i;
      }
    }
    return text.size();
  }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  formatter->add_flag<LevelName>('*').add_flag<CutMessage>('&').set_pattern(
      "%Y-%m-%d %H:%M:%S,%e [%*] %&");
  return formatter;
}

std::mutex g_path_mutex;
std::filesystem::path g_log_file;

std::string runtime_line() {
  std::string compiler;
#if defined(__clang__)
  compiler = "Clang " __clang_version__;
#elif defined(__GNUC__)
  compiler = "GCC " __VERSION__;
#else
  compiler = "unknown compiler";
#endif
  return std::string("运行时: Tarnwick ") + TARNWICK_VERSION + ", C++ " +
         std::to_string(__cplusplus) + ", " + compiler + ", spdlog " +
         std::to_string(SPDLOG_VER_MAJOR) + "." + std::to_string(SPDLOG_VER_MINOR);
}

}  // namespace

std::string log_file_name(std::chrono::system_clock::time_point start) {
  const std::time_t t = std::chrono::system_clock::to_time_t(start);
  const std::tm local = platform::local_calendar_time(t);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "app_%Y%m%d_%H%M%S.log", &local);
  return buffer;
}

void use_log_format() {
  spdlog::set_formatter(make_formatter());
  spdlog::set_level(spdlog::level::debug);
}

std::filesystem::path setup_logging_in(const std::filesystem::path& dir,
                                       std::chrono::system_clock::time_point start) {
  std::filesystem::create_directories(dir);
  const std::filesystem::path folder = std::filesystem::absolute(dir);
  std::filesystem::path path = folder / log_file_name(start);
  // Two starts within one second must not share a file.
  for (int n = 2; std::filesystem::exists(path); ++n) {
    std::string name = log_file_name(start);
    name.insert(name.size() - 4, "_" + std::to_string(n));
    path = folder / name;
  }
  auto file_sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path.string(), false);
  auto err_sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  // The writer flushes the file whenever it has written all it was given, so neither a flush
  // level nor a periodic flush is set: either would make callers wait for the writer.
  auto writer = std::make_shared<LogWriter>(std::vector<spdlog::sink_ptr>{file_sink, err_sink});
  auto logger = std::make_shared<spdlog::logger>("tarnwick", writer);
  logger->set_formatter(make_formatter());
  logger->set_level(spdlog::level::debug);
  spdlog::set_default_logger(logger);
  {
    std::lock_guard<std::mutex> lock(g_path_mutex);
    g_log_file = path;
  }
  spdlog::info("========== Tarnwick 启动 ==========");
  spdlog::info("日志文件: {}", path.string());
  spdlog::info("{}", runtime_line());
  spdlog::info("运行模式: {}", settings().is_frozen() ? "生产环境" : "开发环境");
  return path;
}

std::filesystem::path setup_logging() {
  return setup_logging_in(get_log_dir(), std::chrono::system_clock::now());
}

std::filesystem::path log_file_path() {
  std::lock_guard<std::mutex> lock(g_path_mutex);
  return g_log_file;
}

void flush_log() {
  if (auto logger = spdlog::default_logger()) logger->flush();
}

}  // namespace tarnwick::app
