#ifndef __TALIVERDE_DOWNLOADFILES_H__
#define __TALIVERDE_DOWNLOADFILES_H__

#include <string>

// The temporary files that devices download objects into
// (".download_<guid>" in the cache folder). A device claims its file before
// creating it and lets the claim go once the file is moved into place or
// removed; a file of that name nobody claims is what a process stopped in
// the middle of a download left behind, and the cache sweep removes it.
namespace DownloadFiles {

// Name prefix of the temporary download files.
extern const char* const kPrefix;

// Whether a file name of the cache folder is a temporary download.
bool isDownloadName(const std::string& name);

void claim(const std::string& path);
void release(const std::string& path);
bool claimed(const std::string& path);

// Removes the file unless a device claims it, in one step with the look-up.
// False when claimed or when the file cannot be removed.
bool removeUnclaimed(const std::string& path);

}  // namespace DownloadFiles

#endif
