#include "xml/XMLChildInternal.h"
#include "xml/XMLDocumentInternal.h"
#include "xml/XMLReference.h"

#include "Base/File.h"
#include "Base/StringEx.h"

#include <rapidxml/rapidxml.hpp>

#include <cstring>
#include <exception>
#include <memory>

namespace Public {
namespace Base {

namespace {

// No string terminators, no entity translation: the input is never written
// to, and names, values and text are read as written. Nothing the parser
// hands back is zero-terminated, so every read goes by its size.
const int kParseFlags = rapidxml::parse_no_string_terminators | rapidxml::parse_no_entity_translation;

// RapidXML recurses once per element level; a hostile document nested deep
// enough would exhaust the stack before any syntax error is reached.
const int kMaxDepth = 1000;

bool isXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Start of the first occurrence of the marker, or null.
const char* findMarker(const char* p, const char* end, const char* marker)
{
    const size_t n = strlen(marker);
    for (; static_cast<size_t>(end - p) >= n; ++p) {
        if (memcmp(p, marker, n) == 0) return p;
    }
    return nullptr;
}

// The version pseudo-attribute of a leading XML declaration, read within the
// declaration only; nothing when there is no such declaration or value.
bool declaredVersion(const char* p, const char* end, std::string& version)
{
    if (end - p >= 3 && memcmp(p, kByteOrderMark, 3) == 0) p += 3;
    while (p < end && isXmlSpace(*p)) ++p;
    if (end - p < 6 || p[0] != '<' || p[1] != '?' || (p[2] != 'x' && p[2] != 'X') || (p[3] != 'm' && p[3] != 'M') ||
        (p[4] != 'l' && p[4] != 'L') || !isXmlSpace(p[5])) {
        return false;
    }
    p += 6;
    const char* const declEnd = findMarker(p, end, "?>");
    if (declEnd == nullptr) return false;
    while (p < declEnd) {
        while (p < declEnd && isXmlSpace(*p)) ++p;
        const char* name = p;
        while (p < declEnd && !isXmlSpace(*p) && *p != '=') ++p;
        const std::string attrName(name, p);
        while (p < declEnd && isXmlSpace(*p)) ++p;
        if (p >= declEnd || *p != '=') return false;
        ++p;
        while (p < declEnd && isXmlSpace(*p)) ++p;
        if (p >= declEnd || (*p != '"' && *p != '\'')) return false;
        const char quote = *p++;
        const char* value = p;
        while (p < declEnd && *p != quote) ++p;
        if (p >= declEnd) return false;
        if (attrName == "version") {
            version.assign(value, p);
            return true;
        }
        ++p;
    }
    return false;
}

// Text converted from enc; bytes that do not convert are kept as they are,
// so that no name or value is lost or emptied.
std::string convertedOrRaw(const char* text, size_t length, CharsetEncoding enc)
{
    std::string converted = converToString(text, length, enc);
    if (converted.empty() && length > 0) converted.assign(text, length);
    return converted;
}

std::string nameOf(const rapidxml::xml_base<char>* item, CharsetEncoding enc)
{
    return convertedOrRaw(item->name(), item->name_size(), enc);
}

}  // namespace

std::string converToString(const char* text, CharsetEncoding enc)
{
    if (text == nullptr) return std::string();
    return converToString(text, strlen(text), enc);
}

std::string converToString(const char* text, size_t length, CharsetEncoding enc)
{
    if (text == nullptr) return std::string();
    const std::string raw(text, length);
    switch (enc) {
        case CharsetEncoding_UTF8:
            return StringEx::utf82string(raw);
        case CharsetEncoding_Unicode:
            return StringEx::unicode2string(raw);
        default:
            return StringEx::ansi2string(raw);
    }
}

void parseRapidXmlElementAttribute(const rapidxml::xml_node<char>* node, XML::Child& element, CharsetEncoding enc)
{
    if (node == nullptr) return;
    for (const rapidxml::xml_attribute<char>* attr = node->first_attribute(); attr != nullptr;
         attr = attr->next_attribute()) {
        element.addAttribute(nameOf(attr, enc), Value(convertedOrRaw(attr->value(), attr->value_size(), enc)));
    }
}

void parseRapidXmlElementAndAddChild(const rapidxml::xml_node<char>* node, XML::Child& element, CharsetEncoding enc)
{
    if (node == nullptr) return;
    for (const rapidxml::xml_node<char>* item = node->first_node(); item != nullptr; item = item->next_sibling()) {
        switch (item->type()) {
            case rapidxml::node_data:
                // Text stays in the document's own bytes; the last run wins.
                element.data(Value(std::string(item->value(), item->value_size())));
                break;
            case rapidxml::node_element: {
                XML::Child& child = element.addChild(nameOf(item, enc));
                parseRapidXmlElementAttribute(item, child, enc);
                parseRapidXmlElementAndAddChild(item, child, enc);
                break;
            }
            default:
                break;
        }
    }
}

bool XML::parseBuffer(const SharedBuffer& text, CharsetEncoding enc)
{
    clear();

    const char* bytes = text.buf();
    size_t length = 0;
    if (bytes != nullptr) {
        const void* zero = memchr(bytes, 0, text.size());
        length = zero != nullptr ? static_cast<size_t>(static_cast<const char*>(zero) - bytes) : text.size();
    }
    // The parser needs a zero-terminated text it may keep pointers into.
    std::unique_ptr<char[]> copy(new char[length + 1]);
    if (length > 0) memcpy(copy.get(), bytes, length);
    copy[length] = '\0';

    // The check, the version reader and the parser each skip one byte order
    // mark, so that a second one is refused by all three alike.
    char* start = copy.get();
    char* const end = start + length;
    if (!xmlMarkupAcceptable(start, kMaxDepth)) return false;

    try {
        // The document carries a 64 KiB pool: keep it off the stack.
        std::unique_ptr<rapidxml::xml_document<char> > doc(new rapidxml::xml_document<char>());
        doc->parse<kParseFlags>(start);

        std::string version;
        if (declaredVersion(start, end, version)) internal->version = version;

        for (const rapidxml::xml_node<char>* node = doc->first_node(); node != nullptr; node = node->next_sibling()) {
            const rapidxml::node_type type = node->type();
            if (type == rapidxml::node_declaration || type == rapidxml::node_comment ||
                type == rapidxml::node_pi || type == rapidxml::node_doctype) {
                continue;
            }
            // Top-level names are taken as written, without conversion.
            Child& element = internal->root.addChild(std::string(node->name(), node->name_size()));
            parseRapidXmlElementAttribute(node, element, enc);
            parseRapidXmlElementAndAddChild(node, element, enc);
        }
    } catch (const std::exception&) {
        // A syntax error (rapidxml::parse_error) or no memory: nothing is kept.
        clear();
        return false;
    }
    return true;
}

bool XML::parseBuffer(const std::string& text) { return parseBuffer(SharedBuffer(text), CharsetEncoding_UTF8); }

bool XML::parseFile(const std::string& path, CharsetEncoding enc)
{
    clear();
    return parseBuffer(File::load(path), enc);
}

}  // namespace Base
}  // namespace Public
