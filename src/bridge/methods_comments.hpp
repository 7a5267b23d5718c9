// Bridge methods of the comment group: starting and stopping live-comment capture, its status,
// the Douyin signature, the saved room address and read marks; the comment window and the
// window-creation queue.
#pragma once

#include "bridge/method_table.hpp"

namespace tarnwick::comments {
class DanmakuService;
class DanmakuWindowService;
}  // namespace tarnwick::comments

namespace tarnwick::bridge {

struct CommentsDeps {
  comments::DanmakuService& danmaku;
  comments::DanmakuWindowService& danmaku_win;
};

// Adds start_danmaku, stop_danmaku, get_danmaku_status, get_douyin_signature,
// save_danmaku_url, get_saved_danmaku_url and mark_danmaku_user_read, and the comment window's
// toggle_danmaku_window, show_danmaku_window, hide_danmaku_window_on_view_switch and
// process_window_queue. `deps` must outlive the table.
void register_comments_methods(MethodTable& table, CommentsDeps& deps);

}  // namespace tarnwick::bridge
