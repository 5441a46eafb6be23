/*
 * Implements the element tree: each element owns a ChildInternal with its name, data, attributes
 * and child elements. Copying an element duplicates its children all the way down, while the
 * copied attributes are handles that go on sharing their records. Lookups go through findChild and
 * findAttribute; a miss gives a reference to an empty item, per thread and reset on each miss for
 * non-const callers, shared and read-only for const ones. References to list items stay valid
 * until that item is removed or its element is cleared, assigned to or destroyed.
 */
#include "xml/XMLChildInternal.h"

namespace Public {
namespace Base {

const XML::Child& sharedEmptyChild()
{
    // Never destroyed: answers may be held until the process ends.
    static const XML::Child* const empty = new XML::Child();
    return *empty;
}

const Value& sharedEmptyValue()
{
    static const Value* const empty = new Value();
    return *empty;
}

namespace {

// Answers of the non-const lookups on a miss. Emptied on every miss, so a
// caller writing into one changes nothing that a later lookup returns.
XML::Child& missedChild()
{
    // Per thread, so misses on two threads do not disturb each other; on one thread the next miss
    // empties what an earlier reference still points to.
    static thread_local XML::Child slot;
    slot.clear();
    return slot;
}

Value& missedValue()
{
    static thread_local Value slot;
    slot = Value();
    return slot;
}

}  // namespace

XML::Child::Child(const std::string& name, const Value& data) : internal(new ChildInternal)
{
    internal->name = name;
    if (!data.empty()) internal->data = data;
}

XML::Child::Child(const Child& other) : internal(new ChildInternal(*other.internal)) {}

XML::Child& XML::Child::operator=(const Child& other)
{
    if (this == &other) return *this;
    // Copy before letting go: other may lie inside this element's subtree.
    ChildInternal* copy = new ChildInternal(*other.internal);
    delete internal;
    internal = copy;
    return *this;
}

XML::Child::~Child() { delete internal; }

void XML::Child::name(const std::string& name) { internal->name = name; }

const std::string& XML::Child::name() const { return internal->name; }

void XML::Child::data(const Value& data) { internal->data = data; }

const Value& XML::Child::data() const { return internal->data; }

XML::Child::operator Value() const { return internal->data; }

uint32_t XML::Child::childCount() const { return static_cast<uint32_t>(internal->children.size()); }

uint32_t XML::Child::attributeCount() const { return static_cast<uint32_t>(internal->attributes.size()); }

XML::Child& XML::Child::addChild(const Child& child)
{
    internal->children.push_back(child);
    return internal->children.back();
}

XML::Child& XML::Child::addChild(const std::string& name, const Value& data)
{
    internal->children.emplace_back(name, data);
    return internal->children.back();
}

namespace {

template <typename ChildList>
auto findChild(ChildList& children, const std::string& name, int index) -> decltype(&children.front())
{
    if (index < 0) return nullptr;
    for (auto& child : children) {
        if (!name.empty() && !xmlNameMatches(name, child.name())) continue;
        // index counts matches only: for b at index 1 among a, b, c, b, the first b lowers it to 0
        // and the second is returned.
        if (index-- == 0) return &child;
    }
    return nullptr;
}

template <typename AttributeList>
auto findAttribute(AttributeList& attributes, const std::string& name) -> decltype(&attributes.front())
{
    for (auto& attribute : attributes) {
        // An empty name takes the first attribute; with several matches the earliest in the list
        // wins.
        if (name.empty() || xmlNameMatches(name, attribute.name())) return &attribute;
    }
    return nullptr;
}

}  // namespace

XML::Child& XML::Child::child(const std::string& name, int index)
{
    Child* found = findChild(internal->children, name, index);
    return found != nullptr ? *found : missedChild();
}

const XML::Child& XML::Child::child(const std::string& name, int index) const
{
    const Child* found = findChild(static_cast<const std::list<Child>&>(internal->children), name, index);
    return found != nullptr ? *found : sharedEmptyChild();
}

XML::ChildIterator XML::Child::firstChild(const std::string& name) const { return ChildIterator(this, name); }

void XML::Child::removeChild(const std::string& name, int index)
{
    if (index < 0) return;
    for (auto it = internal->children.begin(); it != internal->children.end(); ++it) {
        // Unlike in findChild, an empty name is no wildcard here but goes to xmlNameMatches like
        // another key.
        if (!xmlNameMatches(name, it->name())) continue;
        if (index-- == 0) {
            internal->children.erase(it);
            return;
        }
    }
}

XML::Attribute& XML::Child::addAttribute(const Attribute& attribute)
{
    for (auto& existing : internal->attributes) {
        // Compares whole names, not by xmlNameMatches, so x and a:x can stand side by side
        // although a lookup of x matches both.
        if (existing.name() == attribute.name()) {
            // Replaced in place, keeping its position; the entry now shares the record of the
            // passed attribute.
            existing = attribute;
            return existing;
        }
    }
    internal->attributes.push_back(attribute);
    return internal->attributes.back();
}

XML::Attribute& XML::Child::addAttribute(const std::string& name, const Value& value)
{
    return addAttribute(Attribute(name, value));
}

Value& XML::Child::attribute(const std::string& name)
{
    Attribute* found = findAttribute(internal->attributes, name);
    return found != nullptr ? found->value() : missedValue();
}

const Value& XML::Child::attribute(const std::string& name) const
{
    const Attribute* found = findAttribute(static_cast<const std::list<Attribute>&>(internal->attributes), name);
    return found != nullptr ? found->value() : sharedEmptyValue();
}

void XML::Child::removeAttribute(const std::string& name)
{
    // Removes all matches, not just the first: the key x also takes a:x and b:x.
    internal->attributes.remove_if([&name](const Attribute& attribute) {
        return xmlNameMatches(name, attribute.name());
    });
}

XML::AttributeIterator XML::Child::firstAttribute() const { return AttributeIterator(this); }

bool XML::Child::isEmpty() const
{
    // data does not count: a nameless element holding only a value is empty and converts to false.
    return internal->name.empty() && internal->attributes.empty() && internal->children.empty();
}

XML::Child::operator bool() const { return !isEmpty(); }

void XML::Child::clear()
{
    internal->children.clear();
    internal->attributes.clear();
    internal->name.clear();
    internal->data = Value();
}

bool XML::Child::operator==(const Child& other) const
{
    if (this == &other) return true;
    // Both lists compare in order, so the same attributes in a different order make two elements
    // unequal; comparing the children recurses through this operator.
    return internal->name == other.internal->name && internal->data == other.internal->data &&
           internal->attributes == other.internal->attributes && internal->children == other.internal->children;
}

bool XML::Child::operator!=(const Child& other) const { return !(*this == other); }

}  // namespace Base
}  // namespace Public
