// The document class declares this one; include it first so that the XML
// headers are complete in the same order whichever of them comes first.
#include "Base/XML.h"

#ifndef __QKBASE_XMLATTRIBUTEITERATOR_H__
#define __QKBASE_XMLATTRIBUTEITERATOR_H__

#include <list>

namespace Public {
namespace Base {

// Forward iterator over the attributes of an element, in order. It does not
// keep the element alive.
class BASE_API XML::AttributeIterator {
public:
    AttributeIterator();
    AttributeIterator(const AttributeIterator& other);
    AttributeIterator& operator=(const AttributeIterator& other);
    ~AttributeIterator();

    // Bound to an element and not at the end.
    explicit operator bool() const;

    // At the end, an empty attribute of its own, so that a handle copied
    // from it shares nothing with later answers.
    const Attribute& operator*() const;
    const Attribute* operator->() const;

    // Moves to the next attribute and returns this iterator, advanced.
    AttributeIterator& operator++(int);

private:
    friend class XML::Child;
    explicit AttributeIterator(const Child* parent);

    const Child* parent;
    std::list<Attribute>::const_iterator position;
};

}  // namespace Base
}  // namespace Public

#endif
