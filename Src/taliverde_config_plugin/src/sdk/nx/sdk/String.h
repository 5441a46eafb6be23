#ifndef __NX_SDK_STRING_H__
#define __NX_SDK_STRING_H__

// Text and text maps handed across the plug-in boundary.

#include "nx/sdk/RefCountable.h"
#include "nx/sdk/Result.h"

#include <iterator>
#include <map>
#include <string>

namespace nx {
namespace sdk {

class IString : public IRefCountable {
public:
    NX_SDK_INTERFACE(IString, IRefCountable, "nx::sdk::IString")

    // Never null; valid while the object lives.
    virtual const char* str() const = 0;
};

class String : public RefCountable<IString> {
public:
    String() = default;
    explicit String(std::string text) : m_text(std::move(text)) {}

    const char* str() const override { return m_text.c_str(); }
    void setString(std::string text) { m_text = std::move(text); }
    bool empty() const { return m_text.empty(); }

private:
    std::string m_text;
};

// An error with its text, for results.
inline Error error(ErrorCode code, const std::string& message)
{
    return Error(code, new String(message));
}

// Keys are unique; iteration is in ascending byte order of the keys.
class IStringMap : public IRefCountable {
public:
    NX_SDK_INTERFACE(IStringMap, IRefCountable, "nx::sdk::IStringMap")

    virtual int count() const = 0;
    // Null when i is out of range.
    virtual const char* key(int i) const = 0;
    virtual const char* value(int i) const = 0;
    // Null when the key is absent.
    virtual const char* value(const char* key) const = 0;
};

class StringMap : public RefCountable<IStringMap> {
public:
    StringMap() = default;
    explicit StringMap(std::map<std::string, std::string> items) : m_items(std::move(items)) {}

    void setItem(const std::string& key, const std::string& value) { m_items[key] = value; }
    void clear() { m_items.clear(); }
    const std::map<std::string, std::string>& items() const { return m_items; }

    int count() const override { return static_cast<int>(m_items.size()); }

    const char* key(int i) const override
    {
        const auto it = at(i);
        return it == m_items.end() ? nullptr : it->first.c_str();
    }

    const char* value(int i) const override
    {
        const auto it = at(i);
        return it == m_items.end() ? nullptr : it->second.c_str();
    }

    const char* value(const char* key) const override
    {
        if (key == nullptr) return nullptr;
        const auto it = m_items.find(key);
        return it == m_items.end() ? nullptr : it->second.c_str();
    }

private:
    std::map<std::string, std::string>::const_iterator at(int i) const
    {
        if (i < 0 || i >= count()) return m_items.end();
        return std::next(m_items.begin(), i);
    }

    std::map<std::string, std::string> m_items;
};

// The pairs of a map given across the boundary; a null map gives none.
inline std::map<std::string, std::string> toStdMap(const IStringMap* map)
{
    std::map<std::string, std::string> items;
    if (map == nullptr) return items;
    for (int i = 0; i < map->count(); ++i) {
        const char* key = map->key(i);
        const char* value = map->value(i);
        if (key != nullptr) items[key] = value != nullptr ? value : "";
    }
    return items;
}

}  // namespace sdk
}  // namespace nx

#endif
