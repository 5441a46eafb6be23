#ifndef __QKBASE_SQLSTATEMENTTEXT_H__
#define __QKBASE_SQLSTATEMENTTEXT_H__

// Private: how statement text is scanned for placeholders and how bound
// values are written into it.

#include "Base/Defs.h"
#include "Base/Function.h"
#include "Base/SQLValue.h"
#include "Base/SharedBuffer.h"

#include <list>
#include <string>
#include <vector>

namespace Public {
namespace Base {
namespace SqlStatementText {

// sql with every placeholder SQLite's lexer sees (see scan) replaced by the
// text of its value from values[0, count), or by nothing when it has none;
// blob values leave a ? and their bytes are appended to blobs.
BASE_HIDDEN std::string expand(const std::string& sql, const SQLValue* values, size_t count,
                               const Function<std::string(const std::string&)>& formatter,
                               std::list<SharedBuffer>& blobs);
// A placeholder of a template: where it is, its length (? or ?NNN), and the
// value it takes (0 for the first) as SQLite numbers them: ? the one after
// the highest so far, ?NNN the NNNth; kNoValue for a number SQLite refuses.
struct Placeholder {
    size_t at;
    size_t length;
    size_t value;
};
constexpr size_t kNoValue = static_cast<size_t>(-1);

// What scanning a template found, kept so statements of one template are
// scanned once.
struct PlaceholderScan {
    std::string templateText;
    bool scanned = false;
    std::vector<Placeholder> placeholders;
    // The template ends inside a string, quoted name, comment or $name(...):
    // text joined after it would be read as part of it.
    bool open = false;
};

// Fills scanned for sql unless it already holds sql's scan. The text is read
// as SQLite's lexer reads it: no placeholder inside '...', "...", [...],
// `...`, a comment, or a $name(...) variable (whose "(" runs to ")" or a
// blank, quotes included).
BASE_HIDDEN void scan(const std::string& sql, PlaceholderScan& scanned);

// expand's text appended to out; with scanned, a template equal to the one
// scanned last is not scanned again.
BASE_HIDDEN void appendExpansion(std::string& out, const std::string& sql, const SQLValue* values, size_t count,
                                 const Function<std::string(const std::string&)>& formatter,
                                 std::list<SharedBuffer>& blobs, PlaceholderScan* scanned = nullptr);

// A double as SQL text that reads back as the same double.
BASE_HIDDEN std::string formatDouble(double value);
// formatDouble(value) appended to out.
BASE_HIDDEN void appendDouble(std::string& out, double value);

// text with every quote doubled, appended to out.
BASE_HIDDEN void appendDoubledQuotes(std::string& out, const std::string& text);

// text with each run of quotes made even, so it cannot end a '...' literal.
BASE_HIDDEN std::string evenQuotes(const std::string& text);

// evenQuotes(text) appended to out.
BASE_HIDDEN void appendEvenQuotes(std::string& out, const std::string& text);

// True when text is well-formed UTF-8 (no overlong forms or surrogates).
BASE_HIDDEN bool isUtf8(const std::string& text);
// True when text is well-formed UTF-8 that converts to GBK and back
// unchanged (the conversion gives nothing at all for text holding a
// character GBK lacks).
BASE_HIDDEN bool hasGbkForm(const std::string& text);

}  // namespace SqlStatementText
}  // namespace Base
}  // namespace Public

#endif
