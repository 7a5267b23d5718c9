#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "app/dotenv.hpp"
#include "app/settings.hpp"
#include "platform/paths.hpp"

namespace tarnwick::app {
namespace {

SettingsSources sources(std::map<std::string, std::string> env,
                        std::map<std::string, std::string> file = {}) {
  SettingsSources s;
  s.environment = [env](const std::string& name) -> std::optional<std::string> {
    if (auto it = env.find(name); it != env.end()) return it->second;
    return std::nullopt;
  };
  s.file = std::move(file);
  return s;
}

TEST(ParseUseProd, TextValues) {
  const struct {
    const char* text;
    bool expected;
  } cases[] = {{"1", true},  {"true", true}, {"TRUE", true},   {"Yes", true},   {"ON", true},
               {"on", true}, {"0", false},   {"false", false}, {"no", false},   {"off", false},
               {"", false},  {"2", false},   {" yes", false},  {"maybe", false}};
  for (const auto& c : cases) EXPECT_EQ(parse_use_prod(c.text), c.expected) << c.text;
}

TEST(Settings, DefaultsAndDevelopmentEndpoints) {
  const Settings s = Settings::load(sources({}), /*is_frozen=*/false);
  EXPECT_FALSE(s.use_prod());
  EXPECT_FALSE(s.is_prod());
  EXPECT_EQ(s.ws_port(), 8765);
  EXPECT_EQ(s.volcengine_api_key(), "");
  EXPECT_EQ(s.server_url(), "http://localhost:3005/api");
  EXPECT_EQ(s.frontend_url(), "http://localhost:5173");
  EXPECT_EQ(s.volcengine_asr_url().rfind("wss://", 0), 0u);
  EXPECT_NE(s.volcengine_asr_url().find("/api/v3/sauc/bigmodel"), std::string::npos);
}

TEST(Settings, ProductionEndpointsFromUseProdOrPackagedBuild) {
  const std::string host = Settings::production_host();
  const struct {
    const char* use_prod;
    bool frozen;
    bool prod;
  } cases[] = {{"Yes", false, true}, {"ON", false, true}, {"0", false, false},
               {"no", false, false}, {"", false, false},  {"false", true, true},
               {"true", true, true}};
  for (const auto& c : cases) {
    const Settings s = Settings::load(sources({{"use_prod", c.use_prod}}), c.frozen);
    EXPECT_EQ(s.is_prod(), c.prod) << c.use_prod << " frozen=" << c.frozen;
    if (c.prod) {
      EXPECT_EQ(s.server_url(), "https://" + host + "/api");
      EXPECT_EQ(s.frontend_url(), "https://" + host + "/desktop/");
    }
  }
}

TEST(Settings, EnvironmentWinsOverFile) {
  const Settings s = Settings::load(
      sources({{"ws_port", "9001"}}, {{"ws_port", "9002"}, {"volcengine_api_key", "k-file"}}),
      false);
  EXPECT_EQ(s.ws_port(), 9001);
  EXPECT_EQ(s.volcengine_api_key(), "k-file");
}

TEST(Settings, UnreadablePortNamesTheKey) {
  for (const char* bad : {"abc", "", "70000", "0", "12x", "-1"}) {
    try {
      Settings::load(sources({{"ws_port", bad}}), false);
      ADD_FAILURE() << "accepted " << bad;
    } catch (const ConfigError& e) {
      EXPECT_EQ(e.key(), "ws_port");
      EXPECT_NE(std::string(e.what()).find("ws_port"), std::string::npos);
    }
  }
  EXPECT_EQ(Settings::load(sources({{"ws_port", " 8080 "}}), false).ws_port(), 8080);
}

TEST(Settings, ApiKeyCanBeReplacedAtRunTime) {
  Settings s = Settings::load(sources({{"volcengine_api_key", "a"}}), false);
  s.set_volcengine_api_key("b");
  EXPECT_EQ(s.volcengine_api_key(), "b");
  const Settings copy = s;
  EXPECT_EQ(copy.volcengine_api_key(), "b");
}

TEST(EnvironmentLookup, AnyLetterCase) {
  tarnwick::platform::set_env("Ws_Port_Probe_Test", "42");
  EXPECT_EQ(environment_lookup_any_case("ws_port_probe_test"), "42");
  tarnwick::platform::unset_env("Ws_Port_Probe_Test");
  EXPECT_EQ(environment_lookup_any_case("ws_port_probe_test"), std::nullopt);
}

TEST(DotEnv, Parsing) {
  const auto entries = parse_dotenv(
      "\xEF\xBB\xBF# comment\n"
      "USE_PROD=yes\n"
      "export WS_PORT = 9000 \n"
      "\n"
      "VOLCENGINE_API_KEY='lit\\n#eral' # trailing\n"
      "QUOTED=\"a\\nb \\\"c\\\"\"\n"
      "MULTI=\"line1\nline2\"\n"
      "BARE=value # comment\n"
      "HASH=a#b\n"
      "EMPTY=\n"
      "NOVALUE\n"
      "CHINESE=你好\r\n");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"USE_PROD", "yes"},
      {"WS_PORT", "9000"},
      {"VOLCENGINE_API_KEY", "lit\\n#eral"},
      {"QUOTED", "a\nb \"c\""},
      {"MULTI", "line1\nline2"},
      {"BARE", "value"},
      {"HASH", "a#b"},
      {"EMPTY", ""},
      {"CHINESE", "你好"}};
  EXPECT_EQ(entries, expected);
}

}  // namespace
}  // namespace tarnwick::app
