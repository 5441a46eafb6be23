#ifndef __QKBASE_JSONFASTWRITER_H__
#define __QKBASE_JSONFASTWRITER_H__

#include "Base/JsonValue.h"
#include "Base/JsonWriter.h"

namespace Public {
namespace Base {

// Compact JSON on one line: no blank or line break except the optional blank
// after each ":", no comments, no final line feed. A number whose Value holds
// a 64-bit integer is quoted.
class BASE_API JsonFastWriter : public JsonWriter {
public:
    JsonFastWriter(const JsonValue& value, bool spaceAfterColon);
    virtual ~JsonFastWriter();

    // Appends the compact text of value.
    void toString(const JsonValue& value);

private:
    void writeValue(const JsonValue& value);

    bool spaceAfterColon;
};

}  // namespace Base
}  // namespace Public

#endif
