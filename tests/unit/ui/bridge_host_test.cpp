#include "ui/bridge_host.hpp"

#include <gtest/gtest.h>

namespace tarnwick::ui {
namespace {

TEST(OriginOf, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://Example.COM/path?q=1#f", "https://example.com"},
      {"http://localhost:5173/index.html", "http://localhost:5173"},
      {"http://a.test:80/", "http://a.test"},
      {"https://a.test:443", "https://a.test"},
      {"http://a.test:443/", "http://a.test:443"},
      {"https://a.test:8443/x", "https://a.test:8443"},
      {"http://a.test:080/", "http://a.test"},
      {"http://a.test:/", "http://a.test"},
      {"ws://a.test:80/socket", "ws://a.test"},
      {"wss://a.test:443/", "wss://a.test"},
      {"HTTP://[::1]:8080/", "http://[::1]:8080"},
      {"http://user:secret@a.test/", "http://a.test"},
      {"tarnwick://app/index.html", "tarnwick://app"},
      {"blob:https://a.test/0f5c", "https://a.test"},
      {"file:///tmp/page.html", "null"},
      {"FILE:///tmp/page.html", "null"},
      {"data:text/html,<p>hi</p>", "null"},
      {"about:blank", "null"},
      {"javascript:alert(1)", "null"},
      {"http:///no-host", "null"},
      {"mailto:someone@a.test", "null"},
      {"not a url", "null"},
      {"", "null"},
  };
  for (const auto& [url, origin] : cases) EXPECT_EQ(origin_of(url), origin) << url;
}

TEST(OriginAllowed, Table) {
  struct Case {
    std::vector<std::string> allowed;
    const char* origin;
    bool expected;
  };
  const Case cases[] = {
      {{}, "https://any.test", true},
      {{}, "null", true},
      {{"https://app.test"}, "https://app.test", true},
      {{"https://app.test"}, "http://app.test", false},
      {{"https://app.test"}, "https://app.test:8443", false},
      {{"https://app.test"}, "https://sub.app.test", false},
      {{"https://app.test"}, "https://app.test.evil.test", false},
      {{"https://app.test"}, "null", false},
      {{"HTTPS://App.Test:443/"}, "https://app.test", true},
      {{"http://localhost:5173"}, "http://localhost:5173", true},
      {{"http://localhost:5173"}, "http://localhost", false},
      {{"null"}, "null", true},
      {{"null"}, "https://app.test", false},
      {{"https://one.test", "https://two.test"}, "https://two.test", true},
      // An entry that is no origin must not turn into "null" and let file pages in.
      {{"app.test"}, "null", false},
      {{"app.test"}, "https://app.test", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(origin_allowed(c.allowed, c.origin), c.expected)
        << c.origin << " against " << (c.allowed.empty() ? "(any)" : c.allowed.front());
  }
}

TEST(ParseCallMessage, WellFormed) {
  auto parsed = parse_call_message(R"({"id":3,"method":"echo","args":[1,"a",null],"token":"t"})");
  ASSERT_TRUE(parsed.call) << parsed.error;
  EXPECT_EQ(parsed.call->id, 3);
  EXPECT_EQ(parsed.call->method, "echo");
  EXPECT_EQ(parsed.call->args, Json::parse(R"([1,"a",null])"));
  EXPECT_EQ(parsed.call->token, "t");

  parsed = parse_call_message(R"({"id":"x-1","method":"m","args":[]})");
  ASSERT_TRUE(parsed.call);
  EXPECT_EQ(parsed.call->id, "x-1");
  EXPECT_EQ(parsed.call->token, "");
}

TEST(ParseCallMessage, MalformedKeepsTheIdWhenThereIsOne) {
  struct Case {
    const char* text;
    Json id;
  };
  const Case cases[] = {
      {"not json", nullptr},
      {"", nullptr},
      {R"([1,2])", nullptr},
      {R"("text")", nullptr},
      {R"({"method":"m","args":[]})", nullptr},
      {R"({"id":{"a":1},"method":"m","args":[]})", nullptr},
      {R"({"id":null,"method":"m","args":[]})", nullptr},
      {R"({"id":5,"args":[]})", 5},
      {R"({"id":5,"method":7,"args":[]})", 5},
      {R"({"id":5,"method":"m"})", 5},
      {R"({"id":5,"method":"m","args":{"0":1}})", 5},
      {R"({"id":"k","method":"m","args":"1"})", "k"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_call_message(c.text);
    EXPECT_FALSE(parsed.call) << c.text;
    EXPECT_EQ(parsed.id, c.id) << c.text;
    EXPECT_FALSE(parsed.error.empty()) << c.text;
  }
}

TEST(ParseCallMessage, NestingPastAnyRealCallIsRefusedBeforeParsing) {
  const auto call = [](const std::string& args) {
    return parse_call_message(R"({"id":1,"method":"m","args":[)" + args + "]}");
  };
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  EXPECT_FALSE(call(deep).call);
  EXPECT_EQ(call(deep).error, "malformed bridge call: nested too deeply");
  EXPECT_TRUE(call(std::string(500, '[') + std::string(500, ']')).call);
  // Brackets inside texts, escaped quotes and backslashes included, are text.
  const std::string texts =
      "\"" + std::string(600, '[') + "\\\"\\\\" + std::string(600, '{') + "\"";
  const auto parsed = call(texts);
  ASSERT_TRUE(parsed.call) << parsed.error;
  EXPECT_EQ(parsed.call->args[0].get<std::string>().size(), 1202u);
  EXPECT_FALSE(call("\"\\\"" + deep).call);  // an unterminated text
}

TEST(BridgeReply, Text) {
  EXPECT_EQ(BridgeReply::success(1, nullptr).to_text(), R"({"id":1,"result":null})");
  EXPECT_EQ(BridgeReply::success(2, Json::parse(R"({"b":1,"a":[true]})")).to_text(),
            R"({"id":2,"result":{"b":1,"a":[true]}})");
  EXPECT_EQ(BridgeReply::failure(3, "boom \"x\"").to_text(), R"({"id":3,"error":"boom \"x\""})");
  // A method may hand back bytes that are no UTF-8; the reply must still go out.
  const auto text = BridgeReply::success(4, std::string("a\xff")).to_text();
  EXPECT_EQ(Json::parse(text)["id"], 4);
}

TEST(BridgeInitScript, EmbedsNamesAndTokenAsJsonLiterals) {
  const auto script =
      bridge_init_script({"plain", "it's \"odd\"\u2028"}, "tok\"en", "CHANNEL_EXPR");
  EXPECT_NE(script.find(R"(["plain","it's \"odd\"\u2028"])"), std::string::npos);
  EXPECT_NE(script.find(R"("tok\"en")"), std::string::npos);
  EXPECT_NE(script.find("CHANNEL_EXPR"), std::string::npos);
  EXPECT_EQ(script.find("@METHODS@"), std::string::npos);
}

}  // namespace
}  // namespace tarnwick::ui
