#ifndef __QKBASE_XML_H__
#define __QKBASE_XML_H__

#include "Base/CharsetEncoding.h"
#include "Base/Defs.h"
#include "Base/SharedBuffer.h"
#include "Base/Value.h"

#include <cstddef>
#include <string>

namespace rapidxml {
template <class Ch>
class xml_node;
}

namespace Public {
namespace Base {

// An in-memory XML document: an unnamed root element whose children are the
// document's top-level elements, plus the version of its declaration.
//
// Text is kept as written: character and entity references are not decoded
// when parsing, and toString writes names, values and text back unchanged
// (escaping only what would otherwise not be well-formed), so a parsed
// document is written out as it was read.
class BASE_API XML {
public:
    class Attribute;
    class Child;
    class ChildIterator;
    class AttributeIterator;

    XML();
    XML(const XML& other);
    XML& operator=(const XML& other);
    ~XML();

    Child& body();
    const Child& body() const;

    bool isEmpty() const;
    // Empties the tree; the version goes back to "1.0".
    void clear();

    // The document as UTF-8 text with a declaration. Children are indented
    // two blanks a level down to 32 levels; deeper ones keep that indent, so
    // the text stays proportional to the document.
    std::string toString() const;

    // Replaces the document by the parsed text. On a syntax error, nesting
    // deeper than 1000 elements, a raw "<" in an attribute value, a raw "&"
    // that starts no reference (in text or an attribute value) or a "]]>" in
    // text the result is false and the document is left empty. Nested element names and
    // attributes are converted from enc to UTF-8 (a name or value that does
    // not convert keeps its bytes); top-level element names and element text
    // keep the bytes of the input.
    bool parseBuffer(const SharedBuffer& text, CharsetEncoding enc);
    bool parseBuffer(const std::string& text);
    // A missing or unreadable file reads as an empty text.
    bool parseFile(const std::string& path, CharsetEncoding enc);

    // Writes toString into the file, converted to UTF-8 (enc UTF8) or GBK
    // (any other value); true when the whole file was written.
    bool saveAs(const std::string& path, CharsetEncoding enc) const;

private:
    struct XMLInternal;
    XMLInternal* internal;
};

// Splits "prefix:name". name gets the whole key when it has no ":";
// prefix is then left unchanged.
BASE_API void parseKey(const std::string& key, std::string& prefix, std::string& name);

// Text in enc converted to UTF-8 (UTF8 unchanged, Unicode from UCS-4, any
// other value from GBK). The first form reads up to the first zero byte; the
// second reads exactly length bytes, for text that is not zero-terminated.
BASE_API std::string converToString(const char* text, CharsetEncoding enc);
BASE_API std::string converToString(const char* text, size_t length, CharsetEncoding enc);

// Whether the zero-terminated text may be handed to RapidXML: false when
// its elements nest deeper than maxDepth (RapidXML recurses once a level),
// an attribute value holds a raw "<", text or an attribute value holds a raw
// "&" that starts no reference, or text holds "]]>" (none well-formed).
// Reads the markup as RapidXML does; a text RapidXML refuses anyway may pass.
BASE_API bool xmlMarkupAcceptable(const char* text, int maxDepth);

// Copy a RapidXML element into an XML::Child: its attributes, and its
// content (last text run as data, child elements recursively).
BASE_API void parseRapidXmlElementAttribute(const rapidxml::xml_node<char>* node, XML::Child& element,
                                            CharsetEncoding enc);
BASE_API void parseRapidXmlElementAndAddChild(const rapidxml::xml_node<char>* node, XML::Child& element,
                                              CharsetEncoding enc);

}  // namespace Base
}  // namespace Public

#include "Base/XMLAttribute.h"
#include "Base/XMLChild.h"
#include "Base/XMLChildIterator.h"
#include "Base/XMLAttributeIterator.h"

#endif
