// Outside input of the back-end group: JSON bodies from the back-end (any shape under `data`),
// viewer lists from the page, and the bytes of an old local database file. None may crash or
// let anything but an ordinary exception out.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

#include "backend/auth_service.hpp"
#include "backend/data_migrator.hpp"
#include "backend/rest.hpp"
#include "backend/session_service.hpp"
#include "common/json_text.hpp"

namespace {

using tarnwick::backend::Json;

void back_end_body(std::string_view text) {
  const Json body = Json::parse(text, nullptr, false);
  if (body.is_discarded()) return;
  const Json data = tarnwick::backend::data_map(body);
  const Json list = tarnwick::backend::data_list(body);
  for (const char* key : {"id", "token", "user", "loginLogId", "start_time", "migrated", "stats"}) {
    const Json value = tarnwick::backend::member(data, key);
    (void)tarnwick::backend::value_text(value);
    (void)tarnwick::backend::truthy(value);
    if (tarnwick::backend::is_id(value)) (void)tarnwick::backend::path_segment(value);
  }
  try {
    (void)tarnwick::common::json_text(list, false);
  } catch (const std::invalid_argument&) {
    // Text that is not UTF-8: the callers answer "[]".
  }
}

void viewer_list(std::string_view text) {
  // Logged out: the list is parsed and walked, nothing is sent.
  static tarnwick::backend::AuthService auth("http://127.0.0.1:9/api", nullptr,
                                             "00:00:00:00:00:00");
  static tarnwick::backend::SessionService sessions(auth.shared_backend());
  (void)sessions.save_viewers_data(std::string(text));
  (void)sessions.save_onsite_viewers_data(std::string(text));
}

void old_database(std::string_view bytes) {
  // A file per input: in memory where the system offers it, since the disk is the slow part.
  static const std::string path =
      ((std::filesystem::is_directory("/dev/shm") ? std::filesystem::path("/dev/shm")
                                                  : std::filesystem::temp_directory_path()) /
       ("tarnwick-fuzz-" + std::to_string(::getpid()) + ".db"))
          .string();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  static tarnwick::backend::BackendClient client(
      "http://127.0.0.1:9/api",
      tarnwick::backend::BackendClientOptions{{}, {}, "00:00:00:00:00:00"});
  tarnwick::backend::DataMigrator migrator(path, client, "t");
  try {
    (void)migrator.read_local_data();
  } catch (const std::runtime_error&) {
    // A damaged file or a missing table: the upload fails before anything is sent.
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    spdlog::set_level(spdlog::level::off);
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      back_end_body(rest);
      break;
    case 1:
      viewer_list(rest);
      break;
    default:
      old_database(rest);
      break;
  }
  return 0;
}
