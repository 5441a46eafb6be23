#ifndef __TALIVERDE_CONFIG_SETTINGSFILE_H__
#define __TALIVERDE_CONFIG_SETTINGSFILE_H__

// Writing the bucket quota into the settings file that the storage plug-in
// reads (PLUGIN_CONFIG_DIR/STORAGE_CONFIG_NAME).

#include <string>

namespace nx {
namespace vms_server_plugins {
namespace analytics {
namespace sample {

// Sets the top-level "totalSize" of the settings file to totalSize as a JSON
// string and keeps every other member. A file that does not hold a JSON
// object is first kept as "<file>.bad" (WARN in the log) and then replaced by
// an object holding only "totalSize". Readers, also in other processes, see
// either the old file or the new one, never a part: the new text goes to a
// temporary file in the same folder, is synced and renamed over the old one.
// A file that exists but cannot be read is left untouched. Every failure
// leaves the old file as it was and is answered with a message for the
// administrator (logged at ERROR or WARN); "" on success. A concurrent
// writer's change may be overwritten, never torn.
std::string writeStorageTotalSize(const std::string& totalSize);

// Replaces path by a file holding exactly bytes, by way of a temporary file
// next to it that is synced and renamed; the old file's permission bits are
// kept, and a symbolic link at path is followed. False, with the file
// untouched, when any step fails.
bool replaceFileContent(const std::string& path, const std::string& bytes);

}  // namespace sample
}  // namespace analytics
}  // namespace vms_server_plugins
}  // namespace nx

#endif
