#ifndef CLIENTSDK_SETTINGS_TAKEOVER_H_
#define CLIENTSDK_SETTINGS_TAKEOVER_H_

#include <string>

namespace brevanto {

// The engine keeps its settings in the data folder only. Earlier builds also kept a copy
// ("settings.txt" and its backups ".lastGoodWrite" and ".lastGoodRead") in the log folder;
// this takes such a set over once: it moves into the data folder when it is newer than the
// data folder's "settings.txt" or the data folder has none, and is removed otherwise. One info
// line says which. Nothing happens when the folders are the same or the log folder holds no
// settings file.
void takeOverLogFolderSettings(const std::string& log_folder, const std::string& data_folder);

}  // namespace brevanto

#endif  // CLIENTSDK_SETTINGS_TAKEOVER_H_
