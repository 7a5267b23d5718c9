// Every bridge method, as the method table lists it, called the way a broken or hostile page
// could: wrong types, nulls, 10 MB strings, deep nesting, NaN and infinities, negative and huge
// numbers, and argument lists that are not lists. Each call answers something the page can be
// sent or rejects with a message; afterwards the bridge and the event channel still work.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ai/ai_answer_service.hpp"
#include "ai/ai_background_service.hpp"
#include "bridge/transcription_api.hpp"
#include "channel/ws_service.hpp"
#include "platform/os.hpp"
#include "speech/recording_service.hpp"
#include "support/log_capture.hpp"
#include "support/wait.hpp"
#include "support/ws_test_client.hpp"
#include "ui/bridge_host.hpp"

namespace tarnwick::bridge {
namespace {

namespace fs = std::filesystem;

class NoDevices : public speech::AudioDeviceList {
 public:
  int device_count() override { return 0; }
  speech::AudioDeviceInfo device_info(int) override { return {}; }
  int wasapi_host_api_index() override { return -1; }
};

struct Hostile {
  const char* what;
  Json value;
};

// Nesting this deep is written as text and parsed in place: copying such a value recurses once
// per level, which is the fault the bridge must keep away from itself.
constexpr std::size_t kDeep = 100000;
std::string deep_text() { return std::string(kDeep, '[') + std::string(kDeep, ']'); }

std::vector<Hostile> hostile_values() {
  return {
      {"null", nullptr},
      {"boolean", true},
      {"integer", 12345},
      {"negative", -1},
      {"most negative", std::numeric_limits<std::int64_t>::min()},
      {"huge unsigned", std::numeric_limits<std::uint64_t>::max()},
      {"huge double", 1e308},
      {"NaN", std::nan("")},
      {"Infinity", std::numeric_limits<double>::infinity()},
      {"-Infinity", -std::numeric_limits<double>::infinity()},
      {"empty text", ""},
      {"text", "text"},
      {"not UTF-8", std::string("\xff\xfe\xc3", 3)},
      {"NUL inside", std::string("a\0b", 3)},
      {"10 MB text", std::string(10 * 1024 * 1024, 'x')},
      {"object", Json{{"a", Json::array({1, "2", nullptr})}}},
      {"empty list", Json::array()},
      {"list", Json::array({1, "2", nullptr, Json::object()})},
      {"nested 65 deep", Json::parse(std::string(65, '[') + std::string(65, ']'))},
  };
}

// The page gets either the answer or the error text; both must make a reply it can be sent.
void expect_answered_or_rejected(MethodTable& table, const std::string& method, const Json& args,
                                 const std::string& trace) {
  SCOPED_TRACE(method + " with " + trace);
  try {
    const Json answer = table.call(method, args);
    EXPECT_NO_THROW((void)ui::BridgeReply::success(1, answer).to_text());
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()), "");
    EXPECT_NO_THROW((void)ui::BridgeReply::failure(1, e.what()).to_text());
  }
}

TEST(HostileCallers, EveryMethodAnswersOrRejectsAndTheBridgeKeepsWorking) {
  testing::LogCapture log;
  // save_transcript writes beside the working directory: keep that in a folder of our own.
  const fs::path previous = fs::current_path();
  const fs::path scratch =
      fs::temp_directory_path() / ("tarnwick-hostile-" + std::to_string(::getpid()));
  fs::create_directories(scratch);
  fs::current_path(scratch);

  BridgeOptions o;
  o.ws_port = 0;
  o.channel_uses_tls = [] { return false; };
  o.server_url = "http://127.0.0.1:9/api";  // nothing listens: a request fails at once
  o.old_database_path = [scratch] { return (scratch / "no-such.db").string(); };
  o.audio_device_opener = [](bool) -> std::unique_ptr<speech::AudioDeviceList> {
    return std::make_unique<NoDevices>();
  };
  TranscriptionAPI api(std::move(o));
  ASSERT_TRUE(api.ws().wait_until_ready(std::chrono::seconds(10)));
  testing::WsTestClient page;
  ASSERT_TRUE(page.connect("127.0.0.1", api.ws().listening_port())) << page.error();
  ASSERT_TRUE(testing::wait_until([&] { return api.ws().client_count() == 1; }));

  MethodTable& table = *api.methods();
  const auto values = hostile_values();
  std::size_t calls = 0;
  for (const std::string& name : table.method_names()) {
    const MethodSpec& spec = *table.find(name);
    // Each value in each position, the others left to their defaults (or null).
    for (std::size_t at = 0; at < spec.params.size(); ++at) {
      for (const Hostile& h : values) {
        Json args = Json::array();
        for (std::size_t i = 0; i < spec.params.size(); ++i) {
          args.push_back(i == at ? h.value : spec.params[i].default_value.value_or(nullptr));
        }
        expect_answered_or_rejected(table, name, args,
                                    h.what + std::string(" as '") + spec.params[at].name + "'");
        ++calls;
      }
    }
    // 100,000 levels deep in each position, and as the whole list.
    for (std::size_t at = 0; at < spec.params.size(); ++at) {
      std::string text = "[";
      for (std::size_t i = 0; i < spec.params.size(); ++i) {
        if (i > 0) text += ",";
        text += i == at ? deep_text() : spec.params[i].default_value.value_or(nullptr).dump();
      }
      const Json args = Json::parse(text + "]");
      expect_answered_or_rejected(table, name, args,
                                  "100000 levels as '" + spec.params[at].name + "'");
    }
    expect_answered_or_rejected(table, name, Json::parse(deep_text()), "100000 levels as the list");

    // The argument list itself replaced, and one argument too many.
    for (const Hostile& h : values) {
      if (h.value.is_array() && h.value.size() <= spec.params.size()) continue;
      expect_answered_or_rejected(table, name, h.value, std::string(h.what) + " as the list");
      ++calls;
    }
    Json too_many = Json::array();
    for (std::size_t i = 0; i <= spec.params.size(); ++i) too_many.push_back(nullptr);
    expect_answered_or_rejected(table, name, too_many, "one argument too many");

    // Other calls keep working after each method's round.
    ASSERT_EQ(table.call("get_platform", Json::array()),
              platform::build_os() == platform::Os::windows ? "win32" : "linux")
        << "after " << name;
  }
  EXPECT_GT(calls, 1000u);

  // Whatever was started is stopped again, and the page still gets its events.
  table.call("stop_transcription", Json::array());
  table.call("set_auto_extract_intervals", Json::array({0, 0}));
  table.call("ws_broadcast", Json::array({"after", Json{{"n", 1}}}));
  // Not necessarily the last one: what the calls started (a stopping worker's status, say) may
  // still report from its own thread after it.
  const std::string after = R"({"type": "after", "data": {"n": 1}})";
  ASSERT_TRUE(testing::wait_until([&] {
    const auto messages = page.messages();
    return std::find(messages.begin(), messages.end(), after) != messages.end();
  })) << page.message_count()
      << " messages, the last: "
      << (page.message_count() > 0 ? page.messages().back() : std::string());
  EXPECT_TRUE(page.is_open());
  EXPECT_FALSE(api.recording().is_running());

  fs::current_path(previous);
  fs::remove_all(scratch);
}

}  // namespace
}  // namespace tarnwick::bridge
