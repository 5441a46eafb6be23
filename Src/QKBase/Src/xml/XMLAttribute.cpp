/*
 * Makes an attribute a shared handle: the constructor allocates one record of name and value, and
 * copies or assignments share it, so a change made through one handle shows in the others.
 */
#include "Base/XML.h"

namespace Public {
namespace Base {

XML::Attribute::Attribute(const std::string& name, const Value& value)
    : data(std::make_shared<XMLAttributeData>(XMLAttributeData{name, value}))
{
}

XML::Attribute::Attribute(const Attribute& other) = default;

XML::Attribute& XML::Attribute::operator=(const Attribute& other) = default;

XML::Attribute::~Attribute() = default;

std::string& XML::Attribute::name() { return data->name; }

const std::string& XML::Attribute::name() const { return data->name; }

Value& XML::Attribute::value() { return data->value; }

const Value& XML::Attribute::value() const { return data->value; }

// A nameless attribute that still has a value is not empty.
bool XML::Attribute::isEmpty() const { return data->name.empty() && data->value.empty(); }

XML::Attribute::operator bool() const { return !isEmpty(); }

bool XML::Attribute::operator==(const Attribute& other) const
{
    // Compares contents, so handles on separate records can be equal.
    return data->name == other.data->name && data->value == other.data->value;
}

bool XML::Attribute::operator!=(const Attribute& other) const { return !(*this == other); }

}  // namespace Base
}  // namespace Public
