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

// sql with every placeholder the SQL lexer sees (outside string literals,
// quoted identifiers and comments) replaced by the text of its value, the
// next of values[0, count); blob values keep their ? and their bytes are
// appended to blobs.
BASE_HIDDEN std::string expand(const std::string& sql, const SQLValue* values, size_t count,
                               const Function<std::string(const std::string&)>& formatter,
                               std::list<SharedBuffer>& blobs);
// Where the placeholders of the last template scanned are, so statements
// of one template are scanned once.
struct PlaceholderScan {
    std::string templateText;
    std::vector<size_t> placeholders;
};

// expand's text appended to out; with scan, a template equal to the one
// scanned last is not scanned again.
BASE_HIDDEN void appendExpansion(std::string& out, const std::string& sql, const SQLValue* values, size_t count,
                                 const Function<std::string(const std::string&)>& formatter,
                                 std::list<SharedBuffer>& blobs, PlaceholderScan* scan = nullptr);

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

}  // namespace SqlStatementText
}  // namespace Base
}  // namespace Public

#endif
