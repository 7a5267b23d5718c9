// Bridge methods of the settings page: configuration, stored settings, the file dialog and the
// main window's appearance; and of updates.
#pragma once

#include "bridge/method_table.hpp"

namespace tarnwick::presentation {
class SettingsService;
}
namespace tarnwick::update {
class UpdateService;
}

namespace tarnwick::bridge {

// Adds load_config, save_config, select_file, save_audio_settings, load_audio_settings,
// save_app_settings, load_app_settings, set_window_transparency and set_window_on_top.
void register_settings_methods(MethodTable& table, presentation::SettingsService& settings);

// Adds get_current_version, check_for_updates, get_update_info, download_and_install_update,
// cancel_download and restart_and_install.
void register_update_methods(MethodTable& table, update::UpdateService& updates);

}  // namespace tarnwick::bridge
