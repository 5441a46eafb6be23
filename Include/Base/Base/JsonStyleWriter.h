#ifndef __QKBASE_JSONSTYLEWRITER_H__
#define __QKBASE_JSONSTYLEWRITER_H__

#include "Base/JsonValue.h"
#include "Base/JsonWriter.h"

#include <string>
#include <vector>

namespace Public {
namespace Base {

// Indented JSON for people: three blanks a level, " : " between key and
// value, objects one member a line, arrays on one line ("[ 1, 2 ]") while
// they are short and hold no object and no non-empty array, comments around
// the values, and a final line feed.
class BASE_API JsonStyleWriter : public JsonWriter {
public:
    explicit JsonStyleWriter(const JsonValue& value);
    virtual ~JsonStyleWriter();

    // Appends the indented text of value, its comments and a line feed.
    void toString(const JsonValue& value);

private:
    void writeValue(const JsonValue& value);
    void writeArrayValue(const JsonValue& value);
    bool isMultineArray(const JsonValue& value);
    void pushValue(const std::string& text);
    void writeIndent();
    void writeWithIndent(const std::string& text);
    void indent();
    void unindent();
    void writeCommentBeforeValue(const JsonValue& value);
    void writeCommentAfterValueOnSameLine(const JsonValue& value);
    bool hasCommentForValue(const JsonValue& value);
    static std::string normalizeEOL(const std::string& text);

    std::vector<std::string> childValues;
    std::string indentString;
    int rightMargin;
    int indentSize;
    bool addChildValues;
};

}  // namespace Base
}  // namespace Public

#endif
