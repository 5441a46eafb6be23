// The document class declares this one; include it first so that the XML
// headers are complete in the same order whichever of them comes first.
#include "Base/XML.h"

#ifndef __QKBASE_XMLATTRIBUTE_H__
#define __QKBASE_XMLATTRIBUTE_H__

#include <memory>
#include <string>

namespace Public {
namespace Base {

// The record an attribute handle refers to.
struct XMLAttributeData {
    std::string name;
    Value value;
};

// A handle on a shared attribute record: copies refer to the same record, so
// a change of name or value through one handle is seen through all of them.
class BASE_API XML::Attribute {
public:
    Attribute(const std::string& name = std::string(), const Value& value = Value());
    Attribute(const Attribute& other);
    Attribute& operator=(const Attribute& other);
    ~Attribute();

    std::string& name();
    const std::string& name() const;
    Value& value();
    const Value& value() const;

    // No name and no value.
    bool isEmpty() const;
    explicit operator bool() const;

    bool operator==(const Attribute& other) const;
    bool operator!=(const Attribute& other) const;

private:
    std::shared_ptr<XMLAttributeData> data;
};

}  // namespace Base
}  // namespace Public

#endif
