#ifndef __QKBASE_REGEX_H__
#define __QKBASE_REGEX_H__

#include "Base/Defs.h"

#include <memory>
#include <string>
#include <vector>

namespace Public {
namespace Base {

// Compile option of a RegEx: 1 ignores case, any other value is case-sensitive.
enum RegExType {
    RegExType_Normal = 0,
    RegExType_InCase = 1,
};

struct RegExInternal;

// An ECMAScript regular expression over UTF-8 text.
//
// Pattern and subject are decoded from UTF-8 to wide characters first, so one
// "." matches one code point, not one byte. A pattern the standard library
// rejects makes the constructor throw std::regex_error.
//
// Matching never recurses once per subject character, so outside input (request
// paths) cannot exhaust the stack:
//  - regex_match runs a breadth-first automaton and takes subjects of any
//    length, unless the pattern holds a back-reference;
//  - regex_search, and regex_match of a pattern with a back-reference, need the
//    backtracking engine, whose stack use grows with the subject. They treat a
//    subject longer than MaxBacktrackLength code points as not matching.
//
// Matching only reads the compiled expression: any number of threads may match
// with one RegEx at once.
class BASE_API RegEx {
public:
    // Longest subject, in code points, that the backtracking engine is given;
    // about 1 MB of stack for patterns of ordinary size.
    static constexpr size_t MaxBacktrackLength = 1024;

    RegEx(const std::string& pattern, RegExType type);
    RegEx(const RegEx& other);
    ~RegEx();

    RegEx& operator=(const RegEx&) = delete;

    // True when the whole text matches.
    static bool regex_match(const std::string& text, const RegEx& regex);

    // Searches text for the first match. On a match, appends to subMatches the
    // whole match and then each capture group (a group that took no part gives
    // an empty text), leaving out any that equals the whole text ignoring ASCII
    // case; without a match subMatches is left as it was.
    static bool regex_search(const std::string& text, const RegEx& regex, std::vector<std::string>& subMatches);

private:
    std::unique_ptr<RegExInternal> internal;
};

}  // namespace Base
}  // namespace Public

#endif
