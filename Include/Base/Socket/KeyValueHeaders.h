#ifndef __QKBASE_SOCKET_KEYVALUEHEADERS_H__
#define __QKBASE_SOCKET_KEYVALUEHEADERS_H__

#include "Base/Defs.h"
#include "Base/Value.h"

#include <map>
#include <string>
#include <vector>

namespace Public {
namespace Network {

// One header field: its name as first given and its values in arrival order.
struct BASE_API HeaderInfo {
    std::string name;
    std::vector<Public::Base::Value> values;
};

// The header fields of one HTTP head. Fields are keyed by their name as first
// given and iterated in byte order of those names; every lookup matches names
// without regard to ASCII case and takes the first match in that order, so a
// head built through these operations holds one field per name.
class BASE_API KeyValueHeaders {
public:
    typedef std::map<std::string, HeaderInfo> Fields;
    typedef Fields::const_iterator const_iterator;

    KeyValueHeaders() = default;
    KeyValueHeaders(const KeyValueHeaders&) = default;
    KeyValueHeaders(KeyValueHeaders&&) = default;
    KeyValueHeaders& operator=(const KeyValueHeaders&) = default;
    KeyValueHeaders& operator=(KeyValueHeaders&&) = default;
    // The fields' map nodes are kept for the thread's next heads.
    ~KeyValueHeaders();

    // The first value of the matching field, created (holding one empty value)
    // when no field matches.
    Public::Base::Value& operator[](const std::string& name);

    // Empty value when no field matches or index is past its values.
    Public::Base::Value header(const std::string& name, uint32_t index = 0) const;
    std::vector<Public::Base::Value> _headers(const std::string& name) const;
    size_t headerSize(const std::string& name) const;
    // The matching field read in place, or null; allocates nothing.
    const HeaderInfo* field(const char* name, size_t length) const;

    // Replaces the matching field's values with value (keeping its name).
    void push(const std::string& name, const Public::Base::Value& value);
    // Appends value to the matching field.
    void add(const std::string& name, const Public::Base::Value& value);
    // add(name, Value(text)), taking the contents of both strings.
    void addText(std::string&& name, std::string&& text);
    void remove(const std::string& name);

    const_iterator begin() const { return fields.begin(); }
    const_iterator end() const { return fields.end(); }
    size_t size() const { return fields.size(); }
    bool empty() const { return fields.empty(); }

private:
    Fields::iterator find(const std::string& name);
    Fields::const_iterator find(const std::string& name) const;
    // A new field for a name no field matches, holding no value yet.
    HeaderInfo& insert(const std::string& name);


    Fields fields;
};

}  // namespace Network
}  // namespace Public

#endif
