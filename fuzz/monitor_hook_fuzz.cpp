// What the monitors' pages hand over: a Douyin hook frame (base64 of raw push bytes, wrapped in
// gzip or not) and a WeChat console response (JSON of any shape). Neither may crash or throw;
// the input is used both ways: as the raw frame bytes and as the text of a JSON body.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "comments/douyin_service.hpp"
#include "comments/wechat_service.hpp"
#include "common/base64.hpp"

namespace {

using tarnwick::comments::Json;

struct Monitors {
  tarnwick::comments::DouyinService douyin{{}, [](const tarnwick::comments::CommentView&) {}, {}};
  tarnwick::comments::WechatService wechat{{}, [](const tarnwick::comments::CommentView&) {}, {}};
};

Monitors& monitors() {
  static Monitors* m = [] {
    // Every input is logged: the lines are still formatted, but written nowhere, which keeps the
    // fuzzer fast and its log readable.
    auto quiet =
        std::make_shared<spdlog::logger>("fuzz", std::make_shared<spdlog::sinks::null_sink_mt>());
    quiet->set_level(spdlog::level::trace);
    spdlog::set_default_logger(quiet);
    return new Monitors();
  }();
  return *m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  Monitors& m = monitors();
  const Json frame =
      m.douyin.on_douyin_raw_ws_data(Json{{"data", tarnwick::common::base64_encode(input)}});
  if (!frame.contains("success")) __builtin_trap();

  const Json body = Json::parse(input, nullptr, false);
  if (!body.is_discarded()) {
    if (!m.wechat.on_wechat_api_response(body).contains("success")) __builtin_trap();
    if (!m.douyin.on_douyin_raw_ws_data(body).contains("success")) __builtin_trap();
    m.douyin.on_douyin_hook_status(body);
    m.douyin.on_douyin_live_ended(body);
  }
  return 0;
}
