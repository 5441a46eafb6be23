// The document class declares this one; include it first so that the XML
// headers are complete in the same order whichever of them comes first.
#include "Base/XML.h"

#ifndef __QKBASE_XMLCHILD_H__
#define __QKBASE_XMLCHILD_H__

#include <cstdint>
#include <string>

namespace Public {
namespace Base {

// An element: a name (with its namespace prefix, if any), a data value (the
// element's text), ordered attributes and ordered child elements.
//
// Lookups by name are prefix-aware: "item" matches item, a:item and b:item;
// "a:item" matches item and a:item but not b:item. Copies are deep, except
// that attribute records are shared with the source until replaced.
//
// References returned by child, attribute, addChild and addAttribute stay
// valid until that item is removed or its owner is cleared or destroyed.
// A lookup that finds nothing returns an empty item: through the const forms
// one shared read-only item; through the non-const forms a per-thread item
// that is emptied again on every miss, so writing into it reaches nothing.
class BASE_API XML::Child {
public:
    Child(const std::string& name = std::string(), const Value& data = Value());
    Child(const Child& other);
    Child& operator=(const Child& other);
    ~Child();

    void name(const std::string& name);
    const std::string& name() const;

    void data(const Value& data);
    const Value& data() const;
    operator Value() const;

    uint32_t childCount() const;
    uint32_t attributeCount() const;

    // Appends a deep copy; returns the stored copy.
    Child& addChild(const Child& child);
    Child& addChild(const std::string& name, const Value& data = Value());

    // The index-th child whose name matches; an empty name counts every child.
    Child& child(const std::string& name = std::string(), int index = 0);
    const Child& child(const std::string& name = std::string(), int index = 0) const;

    // Iterator on the first child whose name matches (every child for an
    // empty name); it then visits only matching children.
    ChildIterator firstChild(const std::string& name = std::string()) const;

    // Removes the index-th child whose name matches; an empty name matches
    // only children whose local name is empty.
    void removeChild(const std::string& name, int index = 0);

    // An attribute with the same whole name (prefix included) is replaced in
    // place; otherwise the attribute is appended. Returns the stored handle.
    Attribute& addAttribute(const Attribute& attribute);
    Attribute& addAttribute(const std::string& name, const Value& value);

    // Value of the first attribute whose name matches; an empty name gives
    // the first attribute's value.
    Value& attribute(const std::string& name);
    const Value& attribute(const std::string& name) const;

    // Removes every attribute whose name matches.
    void removeAttribute(const std::string& name);

    AttributeIterator firstAttribute() const;

    // No name, no attributes and no children; the data is not considered.
    bool isEmpty() const;
    explicit operator bool() const;

    void clear();

    bool operator==(const Child& other) const;
    bool operator!=(const Child& other) const;

private:
    friend class XML::ChildIterator;
    friend class XML::AttributeIterator;

    struct ChildInternal;
    ChildInternal* internal;
};

}  // namespace Base
}  // namespace Public

#endif
