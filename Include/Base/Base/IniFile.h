#ifndef __QKBASE_INIFILE_H__
#define __QKBASE_INIFILE_H__

#include "Base/Defs.h"
#include "Base/SharedBuffer.h"
#include "Base/Value.h"

#include <map>
#include <string>

namespace Public {
namespace Base {

// A table of settings, sections of keys with values, read from and written
// to INI text. Loading merges into what the object holds; saving writes the
// whole table again, sections and keys sorted byte-wise, so comments, blank
// lines and the order of the text read are not kept.
//
// Text read: lines end at "\n" (a "\r" anywhere in a line is dropped);
// trimmed lines that are empty or start with "#" are skipped; "[name" or
// "[name]" makes name (untrimmed) the current section; any other line is
// "key=value", split at the first "=" with both sides trimmed, so a value
// may itself hold "=". A line whose key is empty is skipped. Keys before the
// first section line belong to the section "".
//
// Text written: "[section]\r\n", then "key=value\r\n" for each key.
//
// No lock: one thread uses an object at a time.
class BASE_API IniFile {
public:
    typedef std::map<std::string, Value> Keys;

    IniFile();
    virtual ~IniFile();

    // The stored value, or defaultValue when the section or key is missing.
    Value get(const std::string& section, const std::string& key,
              const Value& defaultValue = Value()) const;
    // Creates the section when missing; replaces an earlier value.
    void set(const std::string& section, const std::string& key, const Value& value);
    // Creates the section when missing and stores every pair of keys,
    // keeping the section's other keys. Always true.
    bool addSection(const std::string& section, const Keys& keys);
    // Creates the section when missing; its keys become exactly keys.
    // Always true.
    bool updateSection(const std::string& section, const Keys& keys);
    // A copy of the section's keys; empty when the section is missing.
    Keys getSection(const std::string& section) const;

    // Merges INI text into the table; a later key wins. Always true.
    bool loadMem(const SharedBuffer& buffer);
    // loadMem of the whole file; true also when it is missing or empty.
    bool loadFile(const std::string& path);
    // The INI text of the whole table.
    SharedBuffer saveMem() const;
    // Creates or empties path and writes saveMem(); true when every byte
    // was written.
    bool saveFile(const std::string& path) const;

private:
    IniFile(const IniFile&) = delete;
    IniFile& operator=(const IniFile&) = delete;

    struct IniFileInternal;
    IniFileInternal* internal;
};

}  // namespace Base
}  // namespace Public

#endif
