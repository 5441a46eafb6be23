#ifndef __QKBASE_XMLCHILDINTERNAL_H__
#define __QKBASE_XMLCHILDINTERNAL_H__

#include "Base/XML.h"

#include <list>
#include <string>

namespace Public {
namespace Base {

// Lists, not vectors: references and iterators handed out on items must
// survive later additions and the removal of other items.
struct XML::Child::ChildInternal {
    std::list<Attribute> attributes;
    std::list<Child> children;
    std::string name;
    Value data;
};

// The shared read-only items that lookups return when they find nothing.
const XML::Child& sharedEmptyChild();
const Value& sharedEmptyValue();

// True when the element or attribute name matches the lookup key: equal
// local parts, and equal prefixes unless either one has none.
bool xmlNameMatches(const std::string& key, const std::string& name);

}  // namespace Base
}  // namespace Public

#endif
