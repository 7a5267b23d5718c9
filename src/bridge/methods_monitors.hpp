// Bridge methods of the page-hooked comment monitors: the front-end opens, stops and asks about
// the Douyin and WeChat monitors, and the monitors' page callbacks are reachable from the main page
// too.
#pragma once

#include "bridge/method_table.hpp"

namespace tarnwick::comments {
class DouyinService;
class WechatService;
}  // namespace tarnwick::comments

namespace tarnwick::bridge {

struct MonitorDeps {
  comments::DouyinService& douyin;
  comments::WechatService& wechat;
};

// Adds start_douyin_monitor, stop_douyin_monitor, get_douyin_monitor_status,
// navigate_douyin_room, on_douyin_login_status, on_douyin_hook_status, on_douyin_live_ended and
// on_douyin_raw_ws_data, and start_wechat_monitor, stop_wechat_monitor,
// get_wechat_monitor_status and on_wechat_api_response. `deps` must outlive the table.
void register_monitor_methods(MethodTable& table, MonitorDeps& deps);

}  // namespace tarnwick::bridge
