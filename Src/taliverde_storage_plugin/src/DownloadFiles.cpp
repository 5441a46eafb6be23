/*
 * Keeps a process-wide set of claimed paths behind one mutex, so that claiming a file and removing
 * an unclaimed one exclude each other; paths are compared as plain text.
 */
#include "DownloadFiles.h"

#include "Base/File.h"

#include <mutex>
#include <set>

using namespace Public::Base;

namespace {

std::mutex gClaimMutex;

std::set<std::string>& claims()
{
    static std::set<std::string> paths;
    return paths;
}

}  // namespace

namespace DownloadFiles {

const char* const kPrefix = ".download_";

bool isDownloadName(const std::string& name) { return name.compare(0, std::string(kPrefix).size(), kPrefix) == 0; }

void claim(const std::string& path)
{
    std::lock_guard<std::mutex> lock(gClaimMutex);
    claims().insert(path);
}

void release(const std::string& path)
{
    std::lock_guard<std::mutex> lock(gClaimMutex);
    claims().erase(path);
}

bool claimed(const std::string& path)
{
    std::lock_guard<std::mutex> lock(gClaimMutex);
    return claims().count(path) != 0;
}

bool removeUnclaimed(const std::string& path)
{
    // The lock is held through the removal: a claim made between look-up and removal could
    // otherwise lose its file.
    std::lock_guard<std::mutex> lock(gClaimMutex);
    if (claims().count(path) != 0) return false;
    return File::remove(path);
}

}  // namespace DownloadFiles
