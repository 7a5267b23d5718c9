#include "bridge/methods_settings.hpp"
#include "update/update_service.hpp"

namespace tarnwick::bridge {

namespace {
using Args = std::vector<Json>;
}  // namespace

void register_update_methods(MethodTable& t, update::UpdateService& u) {
  t.add({"get_current_version", {}, [&u](const Args&) -> Json { return u.get_current_version(); }});
  t.add({"check_for_updates", {}, [&u](const Args&) -> Json { return u.check_for_updates(); }});
  t.add({"get_update_info", {}, [&u](const Args&) -> Json { return u.get_update_info(); }});
  t.add({"download_and_install_update",
         {required("download_url"), required("file_size")},
         [&u](const Args& a) -> Json { return u.download_and_install_update(a[0], a[1]); }});
  t.add({"cancel_download", {}, [&u](const Args&) -> Json { return u.cancel_download(); }});
  t.add({"restart_and_install", {}, [&u](const Args&) -> Json { return u.restart_and_install(); }});
}

}  // namespace tarnwick::bridge
