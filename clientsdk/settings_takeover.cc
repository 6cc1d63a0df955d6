/*
 * Decides once for the whole set of settings files whether the log folder's copies replace the
 * data folder's, then walks the same name list to move or delete each one. The decision rests on
 * the main files alone; the backups follow it. File system errors go to error codes instead of
 * exceptions.
 */
#include "clientsdk/settings_takeover.h"

#include <filesystem>
#include <system_error>

#include "rtc_base/logging.h"

namespace brevanto {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSettingsFiles[] = {"settings.txt", "settings.txt.lastGoodWrite", "settings.txt.lastGoodRead"};

// Renames, or copies and removes across file systems; false after a log line.
bool MoveFile(const fs::path& from, const fs::path& to) {
  std::error_code error;
  fs::rename(from, to, error);
  if (!error) return true;
  if (error == std::errc::cross_device_link) {
    error.clear();
    // A rename cannot cross file systems. The original goes only after the copy has succeeded.
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, error);
    if (!error) {
      fs::remove(from, error);
      return true;
    }
  }
  RTC_LOG(LS_ERROR) << "Cannot move " << from.string() << " to " << to.string() << ": " << error.message();
  return false;
}

}  // namespace

void takeOverLogFolderSettings(const std::string& log_folder, const std::string& data_folder) {
  if (log_folder.empty() || data_folder.empty()) return;
  std::error_code error;
  // A data folder that does not exist yet compares as different, so the work goes on and creates
  // it below.
  if (fs::equivalent(log_folder, data_folder, error)) return;
  bool any = false;
  for (const char* name : kSettingsFiles) any = any || fs::is_regular_file(fs::path(log_folder) / name, error);
  if (!any) return;

  const fs::path old_main = fs::path(log_folder) / kSettingsFiles[0];
  const fs::path data_main = fs::path(data_folder) / kSettingsFiles[0];
  bool take = !fs::exists(data_main, error);
  if (!take && fs::exists(old_main, error)) {
    std::error_code old_error, data_error;
    const fs::file_time_type old_time = fs::last_write_time(old_main, old_error);
    const fs::file_time_type data_time = fs::last_write_time(data_main, data_error);
    // Only a strictly newer file wins: with equal times the data folder keeps its own.
    take = !old_error && !data_error && old_time > data_time;
  }
  if (take) fs::create_directories(data_folder, error);
  bool moved_all = true;
  for (const char* name : kSettingsFiles) {
    const fs::path from = fs::path(log_folder) / name;
    if (!fs::is_regular_file(from, error)) continue;
    if (take) {
      // The move stands left of && so that an earlier failure does not keep the remaining files
      // from being tried.
      moved_all = MoveFile(from, fs::path(data_folder) / name) && moved_all;
    } else {
      fs::remove(from, error);
    }
  }
  if (take) {
    RTC_LOG(LS_INFO) << "Took over the settings files of the log folder " << log_folder << " into the data folder"
                     << (moved_all ? "" : " (not all could be moved)");
  } else {
    RTC_LOG(LS_INFO) << "Removed the older settings files of the log folder " << log_folder;
  }
}

}  // namespace brevanto
