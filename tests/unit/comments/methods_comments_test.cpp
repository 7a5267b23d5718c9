// The comment group of bridge methods: names, parameters, and what reaches the service.
#include <gtest/gtest.h>

#include "bridge/methods_comments.hpp"
#include "comments/danmaku_window_service.hpp"
#include "platform/os.hpp"
#include "service_fixture.hpp"

namespace tarnwick::comments::testing {
namespace {

using bridge::MethodTable;

class CommentMethods : public ServiceTest {
 protected:
  CommentMethods() { bridge::register_comments_methods(table_, deps_); }

  // No toolkit and no page: the window service answers without a window.
  DanmakuWindowService window_service_{nullptr, {}};
  bridge::CommentsDeps deps_{service(), window_service_};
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
      {"toggle_danmaku_window", {}},
      {"show_danmaku_window", {}},
      {"hide_danmaku_window_on_view_switch", {}},
      {"process_window_queue", {}},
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

  // The comment window's methods reach the window service (this system pre-creates the window,
  // and none was made here).
  platform::set_os_for_testing(platform::Os::other);
  const Json none{{"success", false}, {"visible", false}, {"message", "弹幕窗口未初始化"}};
  EXPECT_EQ(table_.call("toggle_danmaku_window", nullptr), none);
  EXPECT_EQ(table_.call("show_danmaku_window", nullptr), none);
  EXPECT_EQ(table_.call("hide_danmaku_window_on_view_switch", nullptr), none);
  EXPECT_TRUE(table_.call("process_window_queue", nullptr).is_null());
  platform::reset_os_for_testing();
}

}  // namespace
}  // namespace tarnwick::comments::testing
