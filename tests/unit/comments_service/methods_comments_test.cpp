// The comment group of bridge methods: names, parameters, and what reaches the service.
#include <gtest/gtest.h>

#include "bridge/methods_comments.hpp"
#include "service_fixture.hpp"

namespace tarnwick::comments::testing {
namespace {

using bridge::MethodTable;

class CommentMethods : public ServiceTest {
 protected:
  CommentMethods() { bridge::register_comments_methods(table_, deps_); }

  bridge::CommentsDeps deps_{service()};
  MethodTable table_;
};

TEST_F(CommentMethods, NamesAndParameters) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> rows = {
      {"start_danmaku", {"room_url"}},
      {"stop_danmaku", {}},
      {"get_danmaku_status", {}},
      {"get_douyin_signature", {"room_id", "user_unique_id"}},
      {"save_danmaku_url", {"url"}},
      {"get_saved_danmaku_url", {}},
      {"mark_danmaku_user_read", {"user_id"}},
  };
  std::vector<std::string> names;
  for (const auto& [name, params] : rows) {
    names.push_back(name);
    const bridge::MethodSpec* spec = table_.find(name);
    ASSERT_NE(spec, nullptr) << name;
    ASSERT_EQ(spec->params.size(), params.size()) << name;
    for (std::size_t i = 0; i < params.size(); ++i) {
      EXPECT_EQ(spec->params[i].name, params[i]) << name;
      EXPECT_FALSE(spec->params[i].default_value.has_value()) << name;
    }
  }
  EXPECT_EQ(table_.method_names(), names);
  EXPECT_THROW(table_.call("start_danmaku", Json::array()), bridge::CallError);
}

TEST_F(CommentMethods, CallsReachTheService) {
  EXPECT_EQ(table_.call("start_danmaku", Json::array({kUrlA})),
            (Json{{"success", true}, {"message", std::string("已连接直播间 ") + kRoomA}}));
  EXPECT_EQ(table_.call("get_danmaku_status", nullptr)["room_id"], kRoomA);
  EXPECT_EQ(table_.call("stop_danmaku", nullptr),
            (Json{{"success", true}, {"message", "弹幕已停止"}}));
  // A null address is looked up as the empty text, which no room has.
  EXPECT_EQ(table_.call("start_danmaku", Json::array({nullptr}))["success"], false);
  EXPECT_EQ(table_.call("save_danmaku_url", Json::array({kUrlB})), true);
  EXPECT_EQ(table_.call("get_saved_danmaku_url", nullptr), "");
  EXPECT_EQ(table_.call("mark_danmaku_user_read", Json::array({2001})), true);
  EXPECT_EQ(requests_to("PUT", "/danmaku/users/2001").size(), 1u);
  // No main window: no signature.
  EXPECT_EQ(table_.call("get_douyin_signature", Json::array({kRoomA, "7512345678901234567"})), "");
}

}  // namespace
}  // namespace tarnwick::comments::testing
