// The event channel between two Windows programs over Winsock: the channel in this process, the
// page's side in channel_peer.exe.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "channel/ws_service.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "support/child_process.hpp"
#include "support/wait.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;

TEST(ChannelBetweenPrograms, AnotherProgramReceivesEveryEventInOrder) {
  channel::WSService service(0, [] { return false; });
  service.start();
  ASSERT_TRUE(service.wait_until_ready(10s));
  const std::filesystem::path out =
      std::filesystem::temp_directory_path() /
      ("tarnwick-peer-" + std::to_string(platform::current_process_id()) + ".txt");

  testing::ChildOptions options;
  options.program = platform::executable_path().parent_path() / "channel_peer.exe";
  options.arguments = {std::to_string(service.listening_port()), "3", out.string()};
  testing::ChildProcess peer(options);
  ASSERT_TRUE(peer.started()) << options.program;
  ASSERT_TRUE(testing::wait_until([&] { return service.client_count() == 1; }, 30s));

  service.broadcast("transcript_update", {{"text", "第一句"}});
  service.broadcast("danmaku_message", {{"seq", 2}});
  service.broadcast("status", channel::Json::object());
  ASSERT_EQ(peer.wait(40s), 0);

  std::ifstream in(out, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  in.close();
  std::filesystem::remove(out);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       R"({"type": "transcript_update", "data": {"text": "\u7b2c\u4e00\u53e5"}})",
                       R"({"type": "danmaku_message", "data": {"seq": 2}})",
                       R"({"type": "status", "data": {}})"}));
  EXPECT_TRUE(testing::wait_until([&] { return service.client_count() == 0; }));
}

}  // namespace
}  // namespace tarnwick
