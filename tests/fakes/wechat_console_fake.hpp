// A stand-in for the WeChat Channels live console on loopback: a login page ("微信扫码登录"),
// an expired state ("重新登录"), the live home page with its "进入直播间" button (in the page or
// inside a frame), and the live console page ("liveBuild") whose own script polls the comment
// API, which answers {data: {msgList: [...]}} with the comments the test or the development
// stack queues.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace tarnwick::fakes {

struct WechatComment {
  int type = 1;  // 1: a viewer comment
  std::string nickname;
  std::string username;
  std::string head_url;
  std::string content;
  std::string client_msg_id;
};

struct WechatConsoleOptions {
  int port = 0;
  enum class Login { logged_in, needs_login, expired };
  Login login = Login::logged_in;
  // Where the live home page has its "进入直播间" button.
  bool button_in_iframe = false;
  // Viewers keep commenting (the development stack).
  bool lively = false;
  std::chrono::milliseconds poll_interval{500};
};

class WechatConsoleFake {
 public:
  explicit WechatConsoleFake(WechatConsoleOptions options = {});
  ~WechatConsoleFake();
  WechatConsoleFake(const WechatConsoleFake&) = delete;
  WechatConsoleFake& operator=(const WechatConsoleFake&) = delete;

  // http://127.0.0.1:PORT
  std::string origin() const;
  void set_login(WechatConsoleOptions::Login login);
  void set_button_in_iframe(bool in_iframe);
  // Answered by the next poll of the comment API whose number (the page counts its polls from
  // 1) is at least `first_poll`.
  void queue_comments(std::vector<WechatComment> comments, std::size_t first_poll = 0);
  std::size_t api_polls() const;
  // Clicks on "进入直播间" so far.
  std::size_t entries() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tarnwick::fakes
