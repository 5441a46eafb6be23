#include "xml/XMLChildInternal.h"
#include "xml/XMLDocumentInternal.h"
#include "xml/XMLReference.h"

#include "Base/File.h"
#include "Base/StringEx.h"

#include <cstring>

namespace Public {
namespace Base {

namespace {

// Text as written, except what would not be well-formed: "<", an "&" that
// starts no reference, the ">" of "]]>" in element text (an attribute value
// may hold it), and the quote character in use.
void appendEscaped(std::string& out, const std::string& text, char quote)
{
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '<') {
            out += "&lt;";
        } else if (c == '&' && !startsXmlReference(text.data(), text.size(), i)) {
            out += "&amp;";
        } else if (quote == 0 && c == '>' && i >= 2 && text[i - 1] == ']' && text[i - 2] == ']') {
            out += "&gt;";
        } else if (quote != 0 && c == quote) {
            out += quote == '"' ? "&quot;" : "&apos;";
        } else {
            out += c;
        }
    }
}

// Double quotes, or single quotes around a value that holds only double
// ones, so that parsed values (which keep their quotes as text) come back
// unchanged.
void appendAttribute(std::string& out, const XML::Attribute& attribute)
{
    const std::string value = attribute.value().toString();
    const char quote = value.find('"') != std::string::npos && value.find('\'') == std::string::npos ? '\'' : '"';
    out += ' ';
    out += attribute.name();
    out += '=';
    out += quote;
    appendEscaped(out, value, quote);
    out += quote;
}

// Indentation stops growing at some depth: a deeply nested document would
// otherwise be written in space quadratic in its depth.
const int kMaxIndentDepth = 32;

void appendIndent(std::string& out, int depth)
{
    out.append(static_cast<size_t>(depth < kMaxIndentDepth ? depth : kMaxIndentDepth) * 2, ' ');
}

// Children go on lines of their own, indented; that whitespace sits between
// tags only and so reads back as no text. An element with text is written
// without any such whitespace inside it, since readers of mixed content
// would take it as more text.
void appendElement(std::string& out, const XML::Child& element, int depth, bool indent)
{
    if (element.name().empty()) {
        // No tag can carry an empty name; an empty CDATA section is what
        // reads back as an unnamed element.
        out += "<![CDATA[]]>";
        return;
    }
    out += '<';
    out += element.name();
    for (XML::AttributeIterator it = element.firstAttribute(); it; it++) appendAttribute(out, *it);

    const std::string text = element.data().toString();
    if (text.empty() && element.childCount() == 0) {
        out += "/>";
        return;
    }
    out += '>';
    appendEscaped(out, text, 0);
    indent = indent && text.empty();
    for (XML::ChildIterator it = element.firstChild(); it; it++) {
        if (indent) {
            out += '\n';
            appendIndent(out, depth + 1);
        }
        appendElement(out, *it, depth + 1, indent);
    }
    if (indent && element.childCount() > 0) {
        out += '\n';
        appendIndent(out, depth);
    }
    out += "</";
    out += element.name();
    out += '>';
}

}  // namespace

std::string writeXmlText(const XML::Child& root, const std::string& version, const char* encodingName)
{
    // Nothing in a declaration is unescaped when read: the version goes in
    // as it is, between quotes it does not hold.
    const char quote = version.find('"') != std::string::npos && version.find('\'') == std::string::npos ? '\'' : '"';
    std::string out = "<?xml version=";
    out += quote;
    if (version.find("?>") == std::string::npos && version.find(quote) == std::string::npos) {
        out += version;
    } else {
        appendEscaped(out, version, quote);
    }
    out += quote;
    out += " encoding=\"";
    out += encodingName;
    out += "\"?>\n";
    for (XML::ChildIterator it = root.firstChild(); it; it++) {
        appendElement(out, *it, 0, true);
        out += '\n';
    }
    return out;
}

std::string XML::toString() const { return writeXmlText(internal->root, internal->version, "UTF-8"); }

bool XML::saveAs(const std::string& path, CharsetEncoding enc) const
{
    // The declaration names the file's own encoding, so that readers other
    // than this class decode a GBK file as GBK.
    if (enc == CharsetEncoding_UTF8) {
        return File::save(path, SharedBuffer(writeXmlText(internal->root, internal->version, "UTF-8")));
    }
    const std::string text = writeXmlText(internal->root, internal->version, "GBK");
    return File::save(path, SharedBuffer(StringEx::string2ansi(text)));
}

}  // namespace Base
}  // namespace Public
