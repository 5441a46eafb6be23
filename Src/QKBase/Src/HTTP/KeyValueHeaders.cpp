#include "Socket/KeyValueHeaders.h"

#include "HTTP/FieldName.h"

namespace Public {
namespace Network {

using Public::Base::Value;

KeyValueHeaders::Fields::iterator KeyValueHeaders::find(const std::string& name)
{
    for (Fields::iterator it = fields.begin(); it != fields.end(); ++it) {
        if (sameFieldName(it->second.name, name.data(), name.size())) return it;
    }
    return fields.end();
}

KeyValueHeaders::Fields::const_iterator KeyValueHeaders::find(const std::string& name) const
{
    for (Fields::const_iterator it = fields.begin(); it != fields.end(); ++it) {
        if (sameFieldName(it->second.name, name.data(), name.size())) return it;
    }
    return fields.end();
}

const HeaderInfo* KeyValueHeaders::field(const char* name, size_t length) const
{
    for (const auto& entry : fields) {
        if (sameFieldName(entry.second.name, name, length)) return &entry.second;
    }
    return nullptr;
}

Value& KeyValueHeaders::operator[](const std::string& name)
{
    Fields::iterator it = find(name);
    if (it == fields.end()) {
        HeaderInfo& info = fields[name];
        info.name = name;
        it = fields.find(name);
    }
    if (it->second.values.empty()) it->second.values.push_back(Value());
    return it->second.values.front();
}

Value KeyValueHeaders::header(const std::string& name, uint32_t index) const
{
    Fields::const_iterator it = find(name);
    if (it == fields.end() || index >= it->second.values.size()) return Value();
    return it->second.values[index];
}

std::vector<Value> KeyValueHeaders::_headers(const std::string& name) const
{
    Fields::const_iterator it = find(name);
    return it == fields.end() ? std::vector<Value>() : it->second.values;
}

size_t KeyValueHeaders::headerSize(const std::string& name) const
{
    Fields::const_iterator it = find(name);
    return it == fields.end() ? 0 : it->second.values.size();
}

void KeyValueHeaders::push(const std::string& name, const Value& value)
{
    Fields::iterator it = find(name);
    if (it == fields.end()) {
        add(name, value);
        return;
    }
    it->second.values.clear();
    it->second.values.push_back(value);
}

void KeyValueHeaders::add(const std::string& name, const Value& value)
{
    Fields::iterator it = find(name);
    if (it == fields.end()) {
        HeaderInfo& info = fields.try_emplace(name).first->second;
        info.name = name;
        // Most fields keep one value: room for it alone.
        info.values.reserve(1);
        info.values.push_back(value);
        return;
    }
    it->second.values.push_back(value);
}

void KeyValueHeaders::addText(std::string&& name, std::string&& text)
{
    Fields::iterator it = find(name);
    if (it == fields.end()) {
        HeaderInfo& info = fields.try_emplace(name).first->second;
        info.name = std::move(name);
        info.values.reserve(1);
        info.values.emplace_back(std::move(text));
        return;
    }
    it->second.values.emplace_back(std::move(text));
}

void KeyValueHeaders::remove(const std::string& name)
{
    Fields::iterator it = find(name);
    if (it != fields.end()) fields.erase(it);
}

}  // namespace Network
}  // namespace Public
