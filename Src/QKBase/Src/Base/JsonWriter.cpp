/*
 * Holds the string quoting helpers and the compact writer, which recurses through arrays and
 * objects and leaves scalars to jsonAppendScalar. Constructing a JsonFastWriter does the whole
 * job: the text goes into document, and str() returns it afterwards. Output passes through a
 * JsonOut, so a string has its final length only once that object is gone.
 */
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
    // The lower bound leaves out NUL and, where char is signed, the bytes from 0x80 up.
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
    // Enough for two quotes and every character escaped to two; six-character escapes may still
    // make the string grow.
    out.reserve(n * 2 + 3);
    {
        // The inner scope ends the JsonOut before the return, because its destructor trims the
        // string to the bytes written.
        JsonOut o(out);
        jsonAppendQuoted(o, s, n);
    }
    return out;
}

std::string JsonWriter::valueToQuotedString(const std::string& s)
{
    std::string out;
    out.reserve(s.size() * 2 + 3);
    {
        JsonOut o(out);
        jsonAppendQuoted(o, s.data(), s.size());
    }
    return out;
}

// ---- JsonFastWriter ----

namespace {

void writeCompact(JsonOut& out, const JsonValue& value, bool spaceAfterColon)
{
    const JsonValueData& data = *JsonValueAccess::data(value);
    switch (data.type) {
        case JsonValue::arrayValue: {
            const JsonValue::Array& elements = data.elements();
            out.put('[');
            for (size_t i = 0; i < elements.size(); ++i) {
                if (i > 0) out.put(',');
                writeCompact(out, elements[i], spaceAfterColon);
            }
            out.put(']');
            return;
        }
        case JsonValue::objectValue: {
            const JsonValue::Object& members = data.members();
            out.put('{');
            // Members come out in the map's key order, not in the order they were added.
            for (JsonValue::Object::const_iterator it = members.begin(); it != members.end(); ++it) {
                if (it != members.begin()) out.put(',');
                jsonAppendQuoted(out, it->first.data(), it->first.size());
                if (spaceAfterColon) {
                    out.put(": ", 2);
                } else {
                    out.put(':');
                }
                writeCompact(out, it->second, spaceAfterColon);
            }
            out.put('}');
            return;
        }
        // Passing true puts 64-bit integers in quotes: 5 held as Type_Int64 in an intValue is
        // written as "5".
        default: jsonAppendScalar(out, data, true); return;
    }
}

}  // namespace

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
    // Starts at the current end of document, so a second call would append after the first text.
    JsonOut out(document);
    writeCompact(out, value, spaceAfterColon);
}

}  // namespace Base
}  // namespace Public
