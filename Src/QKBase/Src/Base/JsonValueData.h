#ifndef __QKBASE_JSONVALUEDATA_H__
#define __QKBASE_JSONVALUEDATA_H__

#include "Base/JsonValue.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Public {
namespace Base {

// What a JsonValue handle shares. Every value has a kind, a scalar, element
// and member lists and comments; the kind decides which of them mean
// something. The lists and comments are made on their first write, because
// most values are scalars and a value's size is what parsing pays for.
// Reading through a const path never makes them, so concurrent readers do
// not write.
struct JsonValueData {
    typedef std::map<JsonValue::CommentPlacement, std::string> Comments;

    struct Parts {
        JsonValue::Array elements;
        JsonValue::Object members;
        Comments comments;
    };

    int32_t type = JsonValue::nullValue;
    Value value;
    std::unique_ptr<Parts> parts;

    JsonValue::Array& elements() { return mutableParts().elements; }
    const JsonValue::Array& elements() const { return readParts().elements; }
    JsonValue::Object& members() { return mutableParts().members; }
    const JsonValue::Object& members() const { return readParts().members; }
    Comments& comments() { return mutableParts().comments; }
    const Comments& comments() const { return readParts().comments; }

    Parts& mutableParts()
    {
        if (!parts) parts.reset(new Parts());
        return *parts;
    }

    const Parts& readParts() const { return parts ? *parts : noParts(); }

    // Empty lists for values that never had any.
    static const Parts& noParts();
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
