// The small rules every back-end call shares, and where the old database lies.
#include <gtest/gtest.h>

#include "backend/data_migrator.hpp"
#include "backend/rest.hpp"
#include "net/http_client.hpp"

namespace tarnwick::backend {
namespace {

TEST(RestRules, TheDataEnvelopeToleratesMissingAndWrongTypes) {
  EXPECT_EQ(data_map(Json::parse(R"({"data": {"id": 1}})")), (Json{{"id", 1}}));
  EXPECT_EQ(data_map(Json::parse(R"({"code": 200})")), Json::object());
  EXPECT_EQ(data_map(Json::parse(R"({"data": "text"})")), Json::object());
  EXPECT_EQ(data_map(Json::parse(R"([1, 2])")), Json::object());
  EXPECT_EQ(data_list(Json::parse(R"({"data": [1]})")), Json::array({1}));
  EXPECT_EQ(data_list(Json::parse(R"({"data": {"a": 1}})")), Json::array());
  EXPECT_EQ(data_list(Json::parse("null")), Json::array());
}

TEST(RestRules, IdsTruthAndTexts) {
  for (const char* text : {"7", "\"abc\"", "0", "-1", "1.5"})
    EXPECT_TRUE(is_id(Json::parse(text))) << text;
  for (const char* text : {"null", "\"\"", "{\"nested\": true}", "[1]", "true"}) {
    EXPECT_FALSE(is_id(Json::parse(text))) << text;
  }
  for (const char* text : {"null", "false", "0", "0.0", "\"\"", "[]", "{}"}) {
    EXPECT_FALSE(truthy(Json::parse(text))) << text;
  }
  for (const char* text : {"true", "-1", "\"0\"", "[0]", "{\"a\": null}"}) {
    EXPECT_TRUE(truthy(Json::parse(text))) << text;
  }
  EXPECT_EQ(value_text(nullptr), "");
  EXPECT_EQ(value_text("密钥"), "密钥");
  EXPECT_EQ(value_text(9007199254740993LL), "9007199254740993");
  EXPECT_EQ(value_text(Json::array({1, "a"})), "[1,\"a\"]");
}

TEST(RestRules, PathSegmentsKeepIdsAndEscapeTheRest) {
  EXPECT_EQ(path_segment(42), "42");
  EXPECT_EQ(path_segment("transcript_7_1741309501000_abcdef0"),
            "transcript_7_1741309501000_abcdef0");
  EXPECT_EQ(path_segment("a b/c?d#"), "a%20b%2Fc%3Fd%23");
  EXPECT_EQ(path_segment("名"), "%E5%90%8D");
  // An id cannot step out of its resource.
  EXPECT_EQ(path_segment(".."), "%2E%2E");
  EXPECT_EQ(path_segment("."), "%2E");
  EXPECT_EQ(path_segment("v1.2"), "v1.2");
}

TEST(RestRules, UrlOriginDropsPathQueryAndUserInfo) {
  EXPECT_EQ(net::url_origin("https://user:pw@api.example.com:8443/api/x?token=1"),
            "https://api.example.com:8443");
  EXPECT_EQ(net::url_origin("http://127.0.0.1:3005"), "http://127.0.0.1:3005");
  EXPECT_EQ(net::url_origin("not a url"), "");
}

TEST(AppDataDir, FollowsTheBuildFlavourAndTheSystem) {
  const std::filesystem::path home = "/home/host";
  struct Case {
    platform::Os os;
    bool frozen;
    std::optional<std::string> appdata;
    std::filesystem::path expected;
  };
  const std::vector<Case> cases = {
      {platform::Os::windows, false, "C:/Users/h/AppData/Roaming", "data"},
      {platform::Os::macos, true, std::nullopt, home / "Library/Application Support/Tarnwick"},
      {platform::Os::windows, true, "C:/Users/h/AppData/Roaming",
       std::filesystem::path("C:/Users/h/AppData/Roaming") / "Tarnwick"},
      {platform::Os::windows, true, std::nullopt, home / "AppData/Roaming/Tarnwick"},
      {platform::Os::windows, true, "", home / "AppData/Roaming/Tarnwick"},
      {platform::Os::other, true, std::nullopt, home / ".local/share/Tarnwick"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app_data_dir_for({c.os, c.frozen, home, c.appdata}), c.expected) << c.expected;
  }
}

}  // namespace
}  // namespace tarnwick::backend
