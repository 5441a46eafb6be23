#ifndef __QKBASE_JSONWRITER_H__
#define __QKBASE_JSONWRITER_H__

#include "Base/Defs.h"

#include <string>

namespace Public {
namespace Base {

// Base of the JSON writers: holds the text and the string quoting. A writer
// does its whole work in its constructor; the caller then takes str().
//
// Number texts do not depend on the process locale. Doubles are written with
// six decimals when that text reads back to the same double, otherwise in
// their shortest exact form; NaN and infinities are written null.
class BASE_API JsonWriter {
public:
    JsonWriter();
    virtual ~JsonWriter();

    const std::string& str() const;

    // Codes 1 to 31.
    static bool isControlCharacter(char c);
    // Whether the NUL-terminated s holds a code from 1 to 31.
    static bool containsControlCharacter(const char* s);

    // s in double quotes: " \ and the controls backspace, form feed, line
    // feed, carriage return and tab get their short escapes, other codes
    // below 0x20 become \u00XX (upper-case hex); "/" and bytes from 0x80 up
    // are copied unchanged. The C-string form ends at the first NUL; the
    // std::string form writes a NUL as \u0000 and goes on.
    static std::string valueToQuotedString(const char* s);
    static std::string valueToQuotedString(const std::string& s);

protected:
    std::string document;
};

}  // namespace Base
}  // namespace Public

#endif
