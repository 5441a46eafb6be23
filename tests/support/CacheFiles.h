#pragma once
// Where the storage plug-in keeps its files below the working folder: the
// cache folder, and in it a file's cache copy under its archive path with
// every '/' made '_' ("/hi/cam1/a.mkv" -> "_hi_cam1_a.mkv").

#include <string>

namespace TestSupport {

// The archive path as the cache copy's file name.
inline std::string flatName(std::string path)
{
    for (char& c : path) {
        if (c == '/') c = '_';
    }
    return path;
}

// A file of the cache folder.
inline std::string cacheFile(const std::string& name) { return "qkplugin_cache/" + name; }

// The cache copy of an archive path.
inline std::string cacheCopyOf(const std::string& cloudPath) { return cacheFile(flatName(cloudPath)); }

}  // namespace TestSupport
