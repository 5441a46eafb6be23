#include "Base/RegEx.h"
#include "Base/StringEx.h"

// g++ 12 reports false -Wmaybe-uninitialized warnings inside libstdc++'s regex
// compiler when optimising.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop

namespace Public {
namespace Base {

// libstdc++ runs std::regex in one of two engines. The default backtracking
// one recurses once per subject character or more and overflows the stack on
// long subjects; the breadth-first one, chosen by the __polynomial option,
// recurses only along the pattern's own states but cannot handle
// back-references and reports sub-matches with different priorities from
// ECMAScript. So the backtracking expression serves sub-matches and
// back-references on bounded subjects, and the breadth-first one serves
// whole-text matching.
struct RegExInternal {
    std::wregex backtracking;
    std::unique_ptr<std::wregex> automaton;  // null when the pattern has a back-reference
};

namespace {

std::unique_ptr<RegExInternal> compile(const std::string& pattern, RegExType type)
{
    std::regex_constants::syntax_option_type flags = std::regex_constants::ECMAScript;
    if (type == RegExType_InCase)
        flags |= std::regex_constants::icase;

    const std::wstring wpattern = StringEx::string2wstring(pattern);

    std::unique_ptr<RegExInternal> internal(new RegExInternal);
    internal->backtracking.assign(wpattern, flags);
    try {
        internal->automaton.reset(new std::wregex(wpattern, flags | std::regex_constants::__polynomial));
    } catch (const std::regex_error& e) {
        if (e.code() != std::regex_constants::error_complexity)
            throw;
    }
    return internal;
}

}  // namespace

RegEx::RegEx(const std::string& pattern, RegExType type) : internal(compile(pattern, type)) {}

RegEx::RegEx(const RegEx& other) : internal(new RegExInternal{other.internal->backtracking, nullptr})
{
    if (other.internal->automaton)
        internal->automaton.reset(new std::wregex(*other.internal->automaton));
}

RegEx::~RegEx() {}

bool RegEx::regex_match(const std::string& text, const RegEx& regex)
{
    const RegExInternal& in = *regex.internal;
    const std::wstring wtext = StringEx::string2wstring(text);

    if (in.automaton)
        return std::regex_match(wtext, *in.automaton);
    if (wtext.size() > MaxBacktrackLength)
        return false;
    return std::regex_match(wtext, in.backtracking);
}

bool RegEx::regex_search(const std::string& text, const RegEx& regex, std::vector<std::string>& subMatches)
{
    const std::wstring wtext = StringEx::string2wstring(text);
    if (wtext.size() > MaxBacktrackLength)
        return false;

    std::wsmatch match;
    if (!std::regex_search(wtext, match, regex.internal->backtracking))
        return false;

    for (size_t i = 0; i < match.size(); ++i) {
        // A group that took no part gives an empty text.
        std::string sub = StringEx::wstring2string(match[i].str());
        if (StringEx::iequals(sub, text))
            continue;
        subMatches.push_back(std::move(sub));
    }
    return true;
}

}  // namespace Base
}  // namespace Public
