// The modules' temporary folders (kvx-<process id>-XXXXXX in $TMPDIR, or
// /tmp): their removal with everything in them, never through a symbolic
// link and never outside the folder, and the sweep that LIB_INIT makes of
// the folders of processes that are gone (killed while a prepared document
// was open). Not thread-safe, like the rest of the modules.
#ifndef KVX_FRAME_TEMP_SWEEP_H
#define KVX_FRAME_TEMP_SWEEP_H

#include <cstdint>
#include <string>

#include "frame/platform.h"

namespace kvx {

// A folder is swept only when it is older than this.
constexpr int64_t kStaleFolderSeconds = 60;

// Removes everything in the open folder `dir`, folders included; a symbolic
// link is removed, never followed. False when something stayed.
bool empty_folder(DirHandle *dir);

// Removes the folder at `path`, one this process made, with everything in it.
void remove_folder_tree(const std::string &path);

// The process id in a temporary folder's name, or 0 when the name is not
// exactly kvx-<decimal id>-<six letters or digits>.
int temp_folder_owner(const char *name);

// Removes the folders in $TMPDIR (or /tmp) that this user owns, whose name
// carries the id of a process that no longer exists, and that are older
// than kStaleFolderSeconds; leaves everything else, and gives up quietly on
// whatever fails.
void sweep_stale_temp_folders();

}  // namespace kvx

#endif
