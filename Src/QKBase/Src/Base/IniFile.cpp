/*
 * Keeps INI data as sections of key and value pairs in memory, and reads and writes it as text.
 * loadFile and saveFile only add file access around loadMem and saveMem, which do the parsing and
 * formatting. Loading adds to what is already held, with later values replacing earlier ones.
 * There is no locking, so threads sharing an object must take turns.
 */
#include "Base/IniFile.h"

#include "Base/File.h"

#include <cstring>

namespace Public {
namespace Base {

struct IniFile::IniFileInternal {
    // std::string compares byte-wise (as unsigned char), which gives the
    // written order.
    std::map<std::string, Keys> sections;
};

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// A text of nothing but blanks comes out empty.
std::string trimmed(const std::string& text)
{
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && isBlank(text[begin])) ++begin;
    while (end > begin && isBlank(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

}  // namespace

IniFile::IniFile() : internal(new IniFileInternal) {}

IniFile::~IniFile()
{
    delete internal;
}

Value IniFile::get(const std::string& section, const std::string& key, const Value& defaultValue) const
{
    auto s = internal->sections.find(section);
    if (s == internal->sections.end()) return defaultValue;
    auto k = s->second.find(key);
    if (k == s->second.end()) return defaultValue;
    return k->second;
}

void IniFile::set(const std::string& section, const std::string& key, const Value& value)
{
    // Creates the section and the key if they do not exist yet.
    internal->sections[section][key] = value;
}

// Merges: keys already in the section but not in keys are kept, unlike updateSection, which
// replaces the whole section.
bool IniFile::addSection(const std::string& section, const Keys& keys)
{
    Keys& target = internal->sections[section];
    for (const auto& pair : keys) target[pair.first] = pair.second;
    return true;
}

bool IniFile::updateSection(const std::string& section, const Keys& keys)
{
    internal->sections[section] = keys;
    return true;
}

IniFile::Keys IniFile::getSection(const std::string& section) const
{
    auto s = internal->sections.find(section);
    if (s == internal->sections.end()) return Keys();
    return s->second;
}

bool IniFile::loadMem(const SharedBuffer& buffer)
{
    const char* data = buffer.buf();
    const size_t size = buffer.size();
    if (data == nullptr || size == 0) return true;

    // Keys that stand before the first header go into the section with the empty name.
    std::string section;
    size_t pos = 0;
    while (pos < size) {
        const void* found = ::memchr(data + pos, '\n', size - pos);
        // next lies one past the line feed, or at the end of the buffer when the last line has
        // none.
        size_t next = found != nullptr ? static_cast<size_t>(static_cast<const char*>(found) - data) + 1 : size;

        std::string line;
        line.reserve(next - pos);
        for (size_t i = pos; i < next; ++i) {
            if (data[i] != '\r' && data[i] != '\n') line.push_back(data[i]);
        }
        pos = next;

        line = trimmed(line);
        if (line.empty() || line[0] == '#') continue;

        if (line[0] == '[') {
            // The name is kept as written, spaces included; the closing
            // bracket is optional.
            size_t length = line.size() - 1;
            // "[a]" has size 3, so length goes from 2 to 1 and the name is "a". A lone "[" gives
            // length 0 and an empty name.
            if (line.back() == ']') --length;
            // A header only selects the section; it is created when its first key is stored, so a
            // header without keys leaves no trace.
            section = line.substr(1, length);
            continue;
        }

        // Only the first "=" separates: values such as Base64 text or URLs
        // hold "=" themselves.
        size_t equals = line.find('=');
        // "a=b=c" gives key "a" and value "b=c". Without "=" the whole line becomes a key with an
        // empty value.
        std::string key = trimmed(line.substr(0, equals));
        if (key.empty()) continue;
        std::string value = equals == std::string::npos ? std::string() : trimmed(line.substr(equals + 1));
        internal->sections[section][key] = Value(value);
    }
    return true;
}

bool IniFile::loadFile(const std::string& path)
{
    return loadMem(File::load(path));
}

// Sections and keys come out in sorted order with CR LF line ends. Comment lines are lost, as
// loading does not keep them.
SharedBuffer IniFile::saveMem() const
{
    std::string text;
    for (const auto& section : internal->sections) {
        text += "[";
        text += section.first;
        text += "]\r\n";
        for (const auto& key : section.second) {
            text += key.first;
            text += "=";
            text += key.second.toString();
            text += "\r\n";
        }
    }
    return SharedBuffer(text);
}

bool IniFile::saveFile(const std::string& path) const
{
    return File::save(path, saveMem());
}

}  // namespace Base
}  // namespace Public
