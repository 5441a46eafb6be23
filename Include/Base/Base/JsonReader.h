#ifndef __QKBASE_JSONREADER_H__
#define __QKBASE_JSONREADER_H__

#include "Base/Defs.h"
#include "Base/ErrorInfo.h"
#include "Base/Features.h"
#include "Base/JsonValue.h"

#include <string>

namespace Public {
namespace Base {

struct JsonReaderInternal;

// Recursive-descent JSON parser. Tolerates /* */ and // comments (and can
// attach them to the values they accompany), ignores whatever follows the
// first complete value, and records every error with its line and column.
// Nesting deeper than 1000 arrays and objects is refused as a syntax error.
//
// Strict where leniency would change the data: a number must be one whole
// JSON number ("01", "1.", ".5", "1e" and "1+2" are syntax errors), member
// names may be empty, and a \u escape of half a surrogate pair without its
// other half is a syntax error.
//
// Numbers: integers from -2147483639 to 4294967289 read as ints (above
// 2147483647 as unsigned ints), every other number as a double; parsing does
// not depend on the process locale.
//
// One reader is used by one thread at a time; it may run several parses one
// after another, each from a clean state.
class BASE_API JsonReader {
public:
    enum TokenType {
        tokenEndOfStream = 0,
        tokenObjectBegin = 1,
        tokenObjectEnd = 2,
        tokenArrayBegin = 3,
        tokenArrayEnd = 4,
        tokenString = 5,
        tokenNumber = 6,
        tokenTrue = 7,
        tokenFalse = 8,
        tokenNull = 9,
        tokenArraySeparator = 10,
        tokenMemberSeparator = 11,
        tokenComment = 12,
        tokenError = 13,
    };

    struct Token {
        TokenType type = tokenEndOfStream;
        const char* start = nullptr;
        const char* end = nullptr;
    };

    struct FmtErrorInfo {
        Token token;
        std::string message;
        // Where the formatted text points for detail; null for none.
        const char* extra = nullptr;
    };

    JsonReader();
    ~JsonReader();
    JsonReader(const JsonReader&) = delete;
    JsonReader& operator=(const JsonReader&) = delete;

    // Parses [begin, end) into root; true on success. The text need only
    // stay valid during the call.
    bool parse(const char* begin, const char* end, JsonValue& root, bool collectComments = true);
    // Code 0 on success, else code -1 with getFormatedErrorMessages().
    ErrorInfo parse(const char* text, int length, JsonValue& root, bool collectComments = true);

    // The errors of the last parse, each as
    //   "* Line L, Column C\n  message\n" [+ "See Line L, Column C for detail.\n"]
    std::string getFormatedErrorMessages() const;

private:
    JsonReaderInternal* internal;
};

}  // namespace Base
}  // namespace Public

#endif
