#ifndef __QKBASE_JSONVALUEDATA_H__
#define __QKBASE_JSONVALUEDATA_H__

#include "Base/JsonValue.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Public {
namespace Base {

// What a JsonValue handle shares. Every field exists in every value; the
// kind decides which of them mean something.
struct JsonValueData {
    int32_t type = JsonValue::nullValue;
    Value value;
    JsonValue::Array elements;
    JsonValue::Object members;
    std::map<JsonValue::CommentPlacement, std::string> comments;
};

// Library-internal access to a handle's data (the reader fills values in
// place instead of going through the public accessors).
struct JsonValueAccess {
    static JsonValueData* data(const JsonValue& v) { return v.data_.get(); }
    static std::shared_ptr<JsonValueData>& shared(JsonValue& v) { return v.data_; }
    // A handle without data, only for slots that are filled before anyone
    // else sees them.
    static JsonValue unset() { return JsonValue(std::shared_ptr<JsonValueData>()); }
    static JsonValue wrap(const std::shared_ptr<JsonValueData>& data) { return JsonValue(data); }
};

}  // namespace Base
}  // namespace Public

#endif
