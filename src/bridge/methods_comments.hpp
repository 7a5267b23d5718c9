// Bridge methods of the comment group: starting and stopping live-comment capture, its status,
// the Douyin signature, the saved room address and read marks.
#pragma once

#include "bridge/method_table.hpp"

namespace tarnwick::comments {
class DanmakuService;
}

namespace tarnwick::bridge {

struct CommentsDeps {
  comments::DanmakuService& danmaku;
};

// Adds start_danmaku, stop_danmaku, get_danmaku_status, get_douyin_signature,
// save_danmaku_url, get_saved_danmaku_url and mark_danmaku_user_read. `deps` must outlive the
// table.
void register_comments_methods(MethodTable& table, CommentsDeps& deps);

}  // namespace tarnwick::bridge
