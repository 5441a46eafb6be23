#include "FileLines.h"

#include <cstdio>

namespace Public {
namespace Base {

bool forEachFileLine(const std::string& path, const std::function<bool(const char* line)>& visit)
{
    // Close-on-exec: children are started from other threads at any time.
    FILE* file = ::fopen(path.c_str(), "re");
    if (file == nullptr) return false;
    char line[4096];
    while (::fgets(line, sizeof(line), file) != nullptr) {
        if (!visit(line)) break;
    }
    ::fclose(file);
    return true;
}

std::string firstFileLine(const std::string& path)
{
    std::string text;
    forEachFileLine(path, [&text](const char* line) {
        text = line;
        return false;
    });
    return text;
}

}  // namespace Base
}  // namespace Public
