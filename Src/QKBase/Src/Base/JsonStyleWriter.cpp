/*
 * Renders a JsonValue tree as indented text into document, comments included, with all the work
 * done from the constructor. writeValue recurses through objects and arrays, and writeArrayValue
 * first asks isMultineArray whether an array fits on one line. That test renders the elements
 * through the same writeValue, while addChildValues makes pushValue collect the texts in
 * childValues instead of document, so they can be reused afterwards. writeIndent decides from the
 * last character written whether a line break is needed.
 */
#include "Base/JsonStyleWriter.h"

#include "JsonText.h"

namespace Public {
namespace Base {

JsonStyleWriter::JsonStyleWriter(const JsonValue& value)
    : rightMargin(74), indentSize(3), addChildValues(false)
{
    toString(value);
}

JsonStyleWriter::~JsonStyleWriter() {}

void JsonStyleWriter::toString(const JsonValue& value)
{
    writeCommentBeforeValue(value);
    writeValue(value);
    writeCommentAfterValueOnSameLine(value);
    document += '\n';
}

void JsonStyleWriter::writeValue(const JsonValue& value)
{
    switch (value.type()) {
        case JsonValue::arrayValue: writeArrayValue(value); return;
        case JsonValue::objectValue: {
            const JsonValue::Object& members = value.object();
            if (members.empty()) {
                pushValue("{}");
                return;
            }
            writeWithIndent("{");
            indent();
            JsonValue::Object::const_iterator it = members.begin();
            for (;;) {
                const JsonValue& child = it->second;
                writeCommentBeforeValue(child);
                writeWithIndent(JsonWriter::valueToQuotedString(it->first));
                document += " : ";
                writeValue(child);
                if (++it == members.end()) {
                    writeCommentAfterValueOnSameLine(child);
                    break;
                }
                // The comma goes before the comment, since behind a // comment it would become
                // part of that comment.
                document += ',';
                writeCommentAfterValueOnSameLine(child);
            }
            unindent();
            writeWithIndent("}");
            return;
        }
        default: {
            std::string text;
            {
                // The inner block ends the life of out before text is used.
                JsonOut out(text);
                jsonAppendScalar(out, *JsonValueAccess::data(value), false);
            }
            pushValue(text);
            return;
        }
    }
}

void JsonStyleWriter::writeArrayValue(const JsonValue& value)
{
    const JsonValue::Array& elements = value.array();
    const size_t size = elements.size();
    if (size == 0) {
        pushValue("[]");
        return;
    }

    // When this returns false it has also filled childValues with one text per element, which the
    // loop below depends on.
    if (!isMultineArray(value)) {
        document += "[ ";
        for (size_t i = 0; i < size; ++i) {
            if (i > 0) document += ", ";
            document += childValues[i];
        }
        document += " ]";
        return;
    }

    writeWithIndent("[");
    indent();
    // Child texts exist only when every element was rendered while measuring;
    // writing a nested array below refills them, so decide once.
    const bool hasChildValue = !childValues.empty();
    for (size_t i = 0;;) {
        const JsonValue& child = elements[i];
        writeCommentBeforeValue(child);
        if (hasChildValue) {
            writeWithIndent(childValues[i]);
        } else {
            // The indent goes first because a scalar or a one-line array is appended as it is. A
            // nested opening bracket or brace calls writeIndent again, which finds the trailing
            // space and adds nothing.
            writeIndent();
            writeValue(child);
        }
        if (++i == size) {
            writeCommentAfterValueOnSameLine(child);
            break;
        }
        document += ',';
        writeCommentAfterValueOnSameLine(child);
    }
    unindent();
    writeWithIndent("]");
}

// At a margin of 74 an array is split if it has 25 elements or more (25 * 3 = 75), if it holds an
// object or a non-empty array, or if its rendered line is too long. Only in the last case is
// childValues filled when the result is true.
bool JsonStyleWriter::isMultineArray(const JsonValue& value)
{
    const JsonValue::Array& elements = value.array();
    const size_t size = elements.size();
    bool multiLine = size * 3 >= static_cast<size_t>(rightMargin);
    childValues.clear();
    for (size_t i = 0; i < size && !multiLine; ++i) {
        const JsonValue& child = elements[i];
        multiLine = child.isObject() || (child.isArray() && child.size() > 0);
    }
    if (!multiLine) {
        childValues.reserve(size);
        addChildValues = true;
        // For three one-digit numbers the total is 8 + 3 = 11, the length of "[ 1, 2, 3 ]". The
        // indent and a key in front are not counted.
        size_t lineLength = 2 * size + 2;  // "[ " + ", " between + " ]"
        for (size_t i = 0; i < size; ++i) {
            // Only scalars and empty arrays get here, and each pushes exactly one text, so
            // childValues[i] belongs to element i.
            writeValue(elements[i]);
            lineLength += childValues[i].size();
        }
        addChildValues = false;
        multiLine = lineLength >= static_cast<size_t>(rightMargin);
    }
    return multiLine;
}

void JsonStyleWriter::pushValue(const std::string& text)
{
    if (addChildValues) {
        childValues.push_back(text);
    } else {
        document += text;
    }
}

void JsonStyleWriter::writeIndent()
{
    if (!document.empty()) {
        const char last = document[document.size() - 1];
        // Already indented (the value after " : " stays on its key's line).
        if (last == ' ') return;
        // A comment may have ended the line already, and a second break would leave an empty line.
        if (last != '\n') document += '\n';
    }
    document += indentString;
}

void JsonStyleWriter::writeWithIndent(const std::string& text)
{
    writeIndent();
    document += text;
}

void JsonStyleWriter::indent()
{
    indentString.append(static_cast<size_t>(indentSize), ' ');
}

void JsonStyleWriter::unindent()
{
    const size_t n = static_cast<size_t>(indentSize);
    // Clamped at zero, because a negative difference would wrap to a huge size_t and make resize
    // throw.
    indentString.resize(indentString.size() > n ? indentString.size() - n : 0);
}

void JsonStyleWriter::writeCommentBeforeValue(const JsonValue& value)
{
    if (!value.hasComment(JsonValue::commentBefore)) return;
    document += normalizeEOL(value.getComment(JsonValue::commentBefore));
    // Without this break a // comment would swallow the key or value that follows it.
    document += '\n';
}

void JsonStyleWriter::writeCommentAfterValueOnSameLine(const JsonValue& value)
{
    if (value.hasComment(JsonValue::commentAfterOnSameLine)) {
        document += ' ';
        document += value.getComment(JsonValue::commentAfterOnSameLine);
    }
    // JsonReader sets this kind on the root alone, for comments left over after the last value.
    if (value.hasComment(JsonValue::commentAfter)) {
        document += '\n';
        document += value.getComment(JsonValue::commentAfter);
        document += '\n';
    }
}

bool JsonStyleWriter::hasCommentForValue(const JsonValue& value)
{
    return value.hasComment(JsonValue::commentBefore) || value.hasComment(JsonValue::commentAfterOnSameLine) ||
           value.hasComment(JsonValue::commentAfter);
}

std::string JsonStyleWriter::normalizeEOL(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r') {
            // "a\r\nb\rc" becomes "a\nb\nc". The index is checked first so that a \r at the very
            // end does not lead to a read past the text.
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
            out += '\n';
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace Base
}  // namespace Public
