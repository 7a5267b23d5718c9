#include "bridge/methods_comments.hpp"

#include "comments/danmaku_service.hpp"
#include "comments/danmaku_window_service.hpp"
#include "common/json_value.hpp"

namespace tarnwick::bridge {

namespace {

using Args = std::vector<Json>;

// Page script may hand over null or a number where text is meant (a room id read as a number,
// say); both reach the service as text, null as the empty text.
std::string text(const Json& value) { return common::value_text(value); }

}  // namespace

void register_comments_methods(MethodTable& t, CommentsDeps& deps) {
  comments::DanmakuService& danmaku = deps.danmaku;

  t.add({"start_danmaku", {required("room_url")}, [&danmaku](const Args& a) -> Json {
           return danmaku.start_danmaku(text(a[0]));
         }});
  t.add({"stop_danmaku", {}, [&danmaku](const Args&) -> Json { return danmaku.stop_danmaku(); }});
  t.add({"get_danmaku_status", {}, [&danmaku](const Args&) -> Json {
           return danmaku.get_danmaku_status();
         }});
  t.add({"get_douyin_signature",
         {required("room_id"), required("user_unique_id")},
         [&danmaku](const Args& a) -> Json {
           return danmaku.get_douyin_signature(text(a[0]), text(a[1]));
         }});
  t.add({"save_danmaku_url", {required("url")}, [&danmaku](const Args& a) -> Json {
           return danmaku.save_danmaku_url(text(a[0]));
         }});
  t.add({"get_saved_danmaku_url", {}, [&danmaku](const Args&) -> Json {
           return danmaku.get_saved_danmaku_url();
         }});
  t.add({"mark_danmaku_user_read", {required("user_id")}, [&danmaku](const Args& a) -> Json {
           return danmaku.mark_danmaku_user_read(a[0]);
         }});

  // The comment window.
  comments::DanmakuWindowService& win = deps.danmaku_win;
  t.add({"toggle_danmaku_window", {}, [&win](const Args&) -> Json {
           return win.toggle_danmaku_window();
         }});
  t.add({"show_danmaku_window", {}, [&win](const Args&) -> Json {
           return win.show_danmaku_window();
         }});
  t.add({"hide_danmaku_window_on_view_switch", {}, [&win](const Args&) -> Json {
           return win.hide_danmaku_window_on_view_switch();
         }});
  t.add({"process_window_queue", {}, [&win](const Args&) -> Json {
           win.process_window_queue();
           return nullptr;
         }});
}

}  // namespace tarnwick::bridge
