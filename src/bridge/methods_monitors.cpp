#include "bridge/methods_monitors.hpp"

#include "backend/rest.hpp"
#include "comments/douyin_service.hpp"
#include "comments/wechat_service.hpp"

namespace tarnwick::bridge {

namespace {

using Args = std::vector<Json>;

}  // namespace

void register_monitor_methods(MethodTable& t, MonitorDeps& deps) {
  comments::DouyinService& douyin = deps.douyin;
  t.add({"start_douyin_monitor", {}, [&douyin](const Args&) -> Json {
           return douyin.start_douyin_monitor();
         }});
  t.add({"stop_douyin_monitor", {}, [&douyin](const Args&) -> Json {
           return douyin.stop_douyin_monitor();
         }});
  t.add({"get_douyin_monitor_status", {}, [&douyin](const Args&) -> Json {
           return douyin.get_douyin_monitor_status();
         }});
  t.add({"navigate_douyin_room", {required("room_url")}, [&douyin](const Args& a) -> Json {
           return douyin.navigate_to_room(backend::value_text(a[0]));
         }});
  t.add({"on_douyin_login_status", {required("data")}, [&douyin](const Args& a) -> Json {
           return douyin.on_douyin_login_status(a[0]);
         }});
  t.add({"on_douyin_hook_status", {required("data")}, [&douyin](const Args& a) -> Json {
           return douyin.on_douyin_hook_status(a[0]);
         }});
  t.add({"on_douyin_live_ended", {required("data")}, [&douyin](const Args& a) -> Json {
           return douyin.on_douyin_live_ended(a[0]);
         }});
  t.add({"on_douyin_raw_ws_data", {required("data")}, [&douyin](const Args& a) -> Json {
           return douyin.on_douyin_raw_ws_data(a[0]);
         }});

  comments::WechatService& wechat = deps.wechat;
  t.add({"start_wechat_monitor", {}, [&wechat](const Args&) -> Json {
           return wechat.start_wechat_monitor();
         }});
  t.add({"stop_wechat_monitor", {}, [&wechat](const Args&) -> Json {
           return wechat.stop_wechat_monitor();
         }});
  t.add({"get_wechat_monitor_status", {}, [&wechat](const Args&) -> Json {
           return wechat.get_wechat_monitor_status();
         }});
  t.add({"on_wechat_api_response", {required("response_data")}, [&wechat](const Args& a) -> Json {
           return wechat.on_wechat_api_response(a[0]);
         }});
}

}  // namespace tarnwick::bridge
