#ifndef __QKBASE_FILELINES_H__
#define __QKBASE_FILELINES_H__

// Private: text files read line by line. Kernel files (/proc) report size 0,
// so they cannot be loaded by size.

#include <functional>
#include <string>

namespace Public {
namespace Base {

// Calls visit with each line, its line end included, until visit returns
// false. Lines longer than 4095 bytes arrive in pieces. False when the file
// cannot be opened.
bool forEachFileLine(const std::string& path, const std::function<bool(const char* line)>& visit);

// The first line, its line end included; "" when it cannot be read.
std::string firstFileLine(const std::string& path);

}  // namespace Base
}  // namespace Public

#endif
