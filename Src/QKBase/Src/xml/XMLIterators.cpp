/*
 * Walks the children or attributes of one element without exposing its lists. An iterator keeps a
 * pointer to the parent and a position in its list, so the parent must outlive it and the item it
 * stands on must not be removed while it is in use. Reading at the end gives an empty item, and a
 * loop stops when the bool conversion turns false.
 */
#include "xml/XMLChildInternal.h"

namespace Public {
namespace Base {

XML::ChildIterator::ChildIterator() : parent(nullptr) {}

XML::ChildIterator::ChildIterator(const Child* parent_, const std::string& filter_)
    : parent(parent_), position(parent_->internal->children.cbegin()), filter(filter_)
{
    skipMismatches();
}

XML::ChildIterator::ChildIterator(const ChildIterator& other) = default;

XML::ChildIterator& XML::ChildIterator::operator=(const ChildIterator& other) = default;

XML::ChildIterator::~ChildIterator() = default;

// Leaves position on a matching child or at the end, the state the other methods rely on.
void XML::ChildIterator::skipMismatches()
{
    if (filter.empty()) return;
    const auto end = parent->internal->children.cend();
    while (position != end && !xmlNameMatches(filter, position->name())) ++position;
}

XML::ChildIterator::operator bool() const
{
    // parent is tested first: a default-made iterator has no list to compare its position with.
    return parent != nullptr && position != parent->internal->children.cend();
}

const XML::Child& XML::ChildIterator::operator*() const
{
    return static_cast<bool>(*this) ? *position : sharedEmptyChild();
}

const XML::Child* XML::ChildIterator::operator->() const { return &**this; }

// Despite the postfix form, this returns the iterator itself after the move, not a copy of the old
// position; at the end it does nothing.
XML::ChildIterator& XML::ChildIterator::operator++(int)
{
    if (static_cast<bool>(*this)) {
        ++position;
        skipMismatches();
    }
    return *this;
}

XML::AttributeIterator::AttributeIterator() : parent(nullptr) {}

XML::AttributeIterator::AttributeIterator(const Child* parent_)
    : parent(parent_), position(parent_->internal->attributes.cbegin())
{
}

XML::AttributeIterator::AttributeIterator(const AttributeIterator& other) = default;

XML::AttributeIterator& XML::AttributeIterator::operator=(const AttributeIterator& other) = default;

XML::AttributeIterator::~AttributeIterator() = default;

XML::AttributeIterator::operator bool() const
{
    return parent != nullptr && position != parent->internal->attributes.cend();
}

const XML::Attribute& XML::AttributeIterator::operator*() const
{
    if (static_cast<bool>(*this)) return *position;
    // A handle copied from this answer could change its record; a fresh
    // record each time keeps that change away from later answers.
    static thread_local Attribute empty;
    empty = Attribute();
    return empty;
}

const XML::Attribute* XML::AttributeIterator::operator->() const { return &**this; }

XML::AttributeIterator& XML::AttributeIterator::operator++(int)
{
    if (static_cast<bool>(*this)) ++position;
    return *this;
}

}  // namespace Base
}  // namespace Public
