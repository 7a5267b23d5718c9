#include "bridge/methods_settings.hpp"

#include "backend/rest.hpp"
#include "presentation/settings_service.hpp"

namespace tarnwick::bridge {

namespace {
using Args = std::vector<Json>;

bool flag(const Json& value) {
  return value.is_boolean() ? value.get<bool>() : backend::truthy(value);
}
}  // namespace

void register_settings_methods(MethodTable& t, presentation::SettingsService& s) {
  t.add({"load_config", {}, [&s](const Args&) -> Json { return s.load_config(); }});
  t.add({"save_config", {}, [&s](const Args&) -> Json {
           s.save_config();
           return nullptr;
         }});
  t.add({"select_file", {}, [&s](const Args&) -> Json { return s.select_file(); }});
  t.add({"save_audio_settings",
         {required("settings_json"), optional("token")},
         [&s](const Args& a) -> Json { return s.save_audio_settings(a[0], a[1]); }});
  t.add({"load_audio_settings", {optional("token")}, [&s](const Args& a) -> Json {
           return s.load_audio_settings(a[0]);
         }});
  t.add({"save_app_settings",
         {required("settings_json"), optional("token")},
         [&s](const Args& a) -> Json { return s.save_app_settings(a[0], a[1]); }});
  t.add({"load_app_settings", {optional("token")}, [&s](const Args& a) -> Json {
           return s.load_app_settings(a[0]);
         }});
  t.add({"set_window_transparency", {required("enabled")}, [&s](const Args& a) -> Json {
           return s.set_window_transparency(flag(a[0]));
         }});
  t.add({"set_window_on_top", {required("enabled")}, [&s](const Args& a) -> Json {
           return s.set_window_on_top(flag(a[0]));
         }});
}

}  // namespace tarnwick::bridge
