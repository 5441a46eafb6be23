// The document class declares this one; include it first so that the XML
// headers are complete in the same order whichever of them comes first.
#include "Base/XML.h"

#ifndef __QKBASE_XMLCHILDITERATOR_H__
#define __QKBASE_XMLCHILDITERATOR_H__

#include <list>
#include <string>

namespace Public {
namespace Base {

// Forward iterator over the children of an element whose names match a
// filter (all children for an empty filter). It does not keep the element
// alive; adding children, or removing others, does not disturb it.
class BASE_API XML::ChildIterator {
public:
    ChildIterator();
    ChildIterator(const ChildIterator& other);
    ChildIterator& operator=(const ChildIterator& other);
    ~ChildIterator();

    // Bound to an element and not at the end.
    explicit operator bool() const;

    // At the end, a shared empty element.
    const Child& operator*() const;
    const Child* operator->() const;

    // Moves to the next matching child and returns this iterator, advanced.
    ChildIterator& operator++(int);

private:
    friend class XML::Child;
    ChildIterator(const Child* parent, const std::string& filter);
    void skipMismatches();

    const Child* parent;
    std::list<Child>::const_iterator position;
    std::string filter;
};

}  // namespace Base
}  // namespace Public

#endif
