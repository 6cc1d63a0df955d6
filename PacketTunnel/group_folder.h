#ifndef PACKETTUNNEL_GROUP_FOLDER_H_
#define PACKETTUNNEL_GROUP_FOLDER_H_

#include <sys/types.h>

#include <string>

namespace brevanto {

// Shares the host's group folder with `group`, so that the group's members (the application
// side) can write the group defaults: the folder is made when missing and becomes 2770 with
// that group, and the regular files in it that the host owns become 0660 with that group.
// Links and folders that are not the host's own are left alone. False, with `error` set, when
// the folder cannot be shared.
bool ShareGroupFolder(const std::string& folder, gid_t group, std::string* error);

}  // namespace brevanto

#endif  // PACKETTUNNEL_GROUP_FOLDER_H_
