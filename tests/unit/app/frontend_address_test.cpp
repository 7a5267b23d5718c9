#include <gtest/gtest.h>

#include "app/frontend_address.hpp"

namespace tarnwick::app {
namespace {

TEST(FrontendMode, Normalisation) {
  EXPECT_EQ(normalize_frontend_mode(std::string_view("  Local \t")), "local");
  EXPECT_EQ(normalize_frontend_mode(std::string_view("LOCALX")), "remote");
  EXPECT_EQ(normalize_frontend_mode(std::string_view("remote")), "remote");
  EXPECT_EQ(normalize_frontend_mode(std::string_view("")), "remote");
  EXPECT_EQ(normalize_frontend_mode(std::nullopt), "remote");
}

TEST(WithRuntimeParams, OrderingRules) {
  const std::vector<std::pair<std::string, std::string>> p = {{"ws_port", "8765"},
                                                              {"ws_secure", "1"}};
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://h.example/desktop/", "https://h.example/desktop/?ws_port=8765&ws_secure=1"},
      // An existing key keeps its place; a later key stays after it.
      {"http://h/?ws_port=1&x=2", "http://h/?ws_port=8765&x=2&ws_secure=1"},
      // Duplicates collapse to the first place with the last value; empty values are kept.
      {"http://h/?a=1&e=&a=2", "http://h/?a=2&e=&ws_port=8765&ws_secure=1"},
      {"http://h/p?flag#frag", "http://h/p?flag=&ws_port=8765&ws_secure=1#frag"},
      // Form encoding on the way out.
      {"http://h/?q=a+b%21&z=%E4%BD%A0", "http://h/?q=a+b%21&z=%E4%BD%A0&ws_port=8765&ws_secure=1"},
      {"http://h/?k=a%2Fb~c", "http://h/?k=a%2Fb~c&ws_port=8765&ws_secure=1"},
  };
  for (const auto& c : cases) EXPECT_EQ(with_runtime_params(c.in, p), c.out) << c.in;
}

TEST(AppContext, DevelopmentAndPackaged) {
  AppContextInputs dev;
  dev.frontend_url = "http://localhost:5173";
  dev.ws_port = 8765;
  const AppContext d = choose_app_context(dev);
  EXPECT_EQ(d.url, "http://localhost:5173?ws_port=8765&ws_secure=0");
  EXPECT_TRUE(d.debug);
  EXPECT_FALSE(d.use_toolkit_http_server);

  AppContextInputs prod;
  prod.is_frozen = true;
  prod.is_prod = true;
  prod.frontend_url = "https://h.example/desktop/";
  prod.start_time_s = 1766000000;
  const AppContext p = choose_app_context(prod);
  EXPECT_EQ(p.url, "https://h.example/desktop/?ws_port=8765&ws_secure=1&v=1766000000");
  EXPECT_FALSE(p.debug);

  prod.mode = "local";  // no cache outside Windows: remote page, plain channel
  EXPECT_EQ(choose_app_context(prod).url,
            "https://h.example/desktop/?ws_port=8765&ws_secure=0&v=1766000000");

  AppContextInputs dev_prod = dev;  // use_prod in a development run: secure channel, no v
  dev_prod.is_prod = true;
  EXPECT_EQ(choose_app_context(dev_prod).url, "http://localhost:5173?ws_port=8765&ws_secure=1");
}

}  // namespace
}  // namespace tarnwick::app
