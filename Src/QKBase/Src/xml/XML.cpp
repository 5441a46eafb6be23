/*
 * Gives a document value semantics: each object owns one heap-allocated record of root element and
 * version, and copying or assigning makes a new record.
 */
#include "xml/XMLDocumentInternal.h"

namespace Public {
namespace Base {

XML::XML() : internal(new XMLInternal) {}

XML::XML(const XML& other) : internal(new XMLInternal(*other.internal)) {}

XML& XML::operator=(const XML& other)
{
    if (this != &other) {
        // Copied first, so a throwing copy leaves this document as it was.
        XMLInternal* copy = new XMLInternal(*other.internal);
        delete internal;
        internal = copy;
    }
    return *this;
}

XML::~XML() { delete internal; }

XML::Child& XML::body() { return internal->root; }

const XML::Child& XML::body() const { return internal->root; }

bool XML::isEmpty() const { return internal->root.isEmpty(); }

void XML::clear()
{
    internal->root.clear();
    internal->version = "1.0";
}

}  // namespace Base
}  // namespace Public
