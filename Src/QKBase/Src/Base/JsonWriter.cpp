#include "Base/JsonWriter.h"
#include "Base/JsonFastWriter.h"

#include "JsonText.h"

#include <cstring>

namespace Public {
namespace Base {

// ---- JsonWriter ----

JsonWriter::JsonWriter() {}

JsonWriter::~JsonWriter() {}

const std::string& JsonWriter::str() const
{
    return document;
}

bool JsonWriter::isControlCharacter(char c)
{
    return c > 0 && c <= 0x1F;
}

bool JsonWriter::containsControlCharacter(const char* s)
{
    if (s == nullptr) return false;
    for (; *s != '\0'; ++s) {
        if (isControlCharacter(*s)) return true;
    }
    return false;
}

std::string JsonWriter::valueToQuotedString(const char* s)
{
    if (s == nullptr) s = "";
    std::string out;
    const size_t n = std::strlen(s);
    out.reserve(n * 2 + 3);
    jsonAppendQuoted(out, s, n);
    return out;
}

std::string JsonWriter::valueToQuotedString(const std::string& s)
{
    std::string out;
    out.reserve(s.size() * 2 + 3);
    jsonAppendQuoted(out, s.data(), s.size());
    return out;
}

// ---- JsonFastWriter ----

JsonFastWriter::JsonFastWriter(const JsonValue& value, bool blankAfterColon) : spaceAfterColon(blankAfterColon)
{
    toString(value);
}

JsonFastWriter::~JsonFastWriter() {}

void JsonFastWriter::toString(const JsonValue& value)
{
    writeValue(value);
}

void JsonFastWriter::writeValue(const JsonValue& value)
{
    switch (value.type()) {
        case JsonValue::arrayValue: {
            const JsonValue::Array& elements = value.array();
            document += '[';
            for (size_t i = 0; i < elements.size(); ++i) {
                if (i > 0) document += ',';
                writeValue(elements[i]);
            }
            document += ']';
            return;
        }
        case JsonValue::objectValue: {
            const JsonValue::Object& members = value.object();
            document += '{';
            for (JsonValue::Object::const_iterator it = members.begin(); it != members.end(); ++it) {
                if (it != members.begin()) document += ',';
                jsonAppendQuoted(document, it->first.data(), it->first.size());
                if (spaceAfterColon) {
                    document += ": ";
                } else {
                    document += ':';
                }
                writeValue(it->second);
            }
            document += '}';
            return;
        }
        default: jsonAppendScalar(document, *JsonValueAccess::data(value), true); return;
    }
}

}  // namespace Base
}  // namespace Public
