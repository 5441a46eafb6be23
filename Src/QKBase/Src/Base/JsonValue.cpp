/*
 * Implements the JSON value as a handle on shared JsonValueData: copying a handle shares the data,
 * so a change made through one copy shows in the others. The constructors derive the kind from the
 * scalar or list they are given. The writing get, append and resize turn a null into an array or
 * object and create missing slots, while the reading accessors answer a miss with a null or the
 * caller's fallback. Text is produced by JsonStyleWriter or JsonFastWriter and parsed by
 * JsonReader.
 */
#include "Base/JsonValue.h"
#include "Base/File.h"
#include "Base/JsonFastWriter.h"
#include "Base/JsonReader.h"
#include "Base/JsonStyleWriter.h"

#include "JsonValueData.h"

#include <cstring>

namespace Public {
namespace Base {

// Its data pointer also serves as a mark: the reading get() overloads compare the fallback's
// pointer with it and return a new null instead of a handle that shares this data.
const JsonValue emptyValue;

namespace {

// The answer of a writing accessor that does not apply: a fresh null per
// call, so nothing written into it reaches a later answer or emptyValue.
JsonValue& missSlot()
{
    // The slot is per thread, so misses on different threads do not meet. The next miss on the
    // same thread gives the slot new data, so a reference from an earlier miss then shows a null
    // again.
    static thread_local JsonValue slot;
    slot = JsonValue();
    return slot;
}

// The answer of a reading accessor that misses. A fresh null rather than a
// handle on emptyValue, so building inside the answer cannot change what
// later misses see.
JsonValue missValue()
{
    return JsonValue();
}

// Types not listed, 64-bit integers among them, become stringValue, so jsonAppendScalar writes
// them in quotes.
int32_t kindOf(const Value& val)
{
    switch (val.type()) {
        case Value::Type_Int:
        case Value::Type_Uint32: return JsonValue::intValue;
        case Value::Type_Double: return JsonValue::realValue;
        case Value::Type_Bool: return JsonValue::booleanValue;
        default: return JsonValue::stringValue;
    }
}

std::shared_ptr<JsonValueData> makeScalar(const Value& val)
{
    std::shared_ptr<JsonValueData> data = std::make_shared<JsonValueData>();
    data->type = kindOf(val);
    data->value = val;
    return data;
}

// A null may still become an array. Every other kind refuses, so an array write cannot turn an
// object or a scalar into an array.
bool growsAsArray(const JsonValueData& d)
{
    return d.type == JsonValue::arrayValue || d.type == JsonValue::nullValue;
}

bool growsAsObject(const JsonValueData& d)
{
    return d.type == JsonValue::objectValue || d.type == JsonValue::nullValue;
}

// The data seen read-only, so that reading never makes the lists.
const JsonValueData& view(const std::shared_ptr<JsonValueData>& data)
{
    // The const reference selects the const overloads of elements(), members() and comments().
    // Called on *data directly, the non-const ones would allocate Parts.
    return *data;
}

}  // namespace

const JsonValueData::Parts& JsonValueData::noParts()
{
    // One empty Parts serves all values without lists. It is const, so nobody can fill it by way
    // of a reader.
    static const Parts none;
    return none;
}

JsonValue::JsonValue(ValueType type) : data_(std::make_shared<JsonValueData>())
{
    // Only the kind is set; the scalar keeps its default Value whatever the kind is.
    data_->type = type;
}

JsonValue::JsonValue(const Value& val) : data_(makeScalar(val)) {}

JsonValue::JsonValue(const std::string& val) : data_(makeScalar(Value(val))) {}

JsonValue::JsonValue(const char* val) : data_(makeScalar(Value(val))) {}

// A char becomes a one-character string, not a number: 'A' is stored as "A".
JsonValue::JsonValue(char val) : data_(makeScalar(Value(std::string(1, val)))) {}

JsonValue::JsonValue(int val) : data_(makeScalar(Value(val))) {}

JsonValue::JsonValue(unsigned int val) : data_(makeScalar(Value(val))) {}

JsonValue::JsonValue(long val) : data_(makeScalar(Value(val))) {}

JsonValue::JsonValue(unsigned long val) : data_(makeScalar(Value(val))) {}

JsonValue::JsonValue(double val) : data_(makeScalar(Value(val))) {}

JsonValue::JsonValue(bool val) : data_(makeScalar(Value(val))) {}

JsonValue::JsonValue(const Array& elements) : data_(std::make_shared<JsonValueData>())
{
    data_->type = arrayValue;
    // The vector is copied, but the handles in it still share their data with the caller's
    // elements.
    data_->elements() = elements;
}

JsonValue::JsonValue(const Object& members) : data_(std::make_shared<JsonValueData>())
{
    data_->type = objectValue;
    data_->members() = members;
}

JsonValue::JsonValue(const JsonValue& other) : data_(other.data_) {}

// Takes the pointer as it is, even an empty one, as JsonValueAccess::unset() passes. Such a handle
// must be given data before any accessor runs, since they dereference data_ unchecked.
JsonValue::JsonValue(const std::shared_ptr<JsonValueData>& data) : data_(data) {}

JsonValue::~JsonValue() {}

// Rebinds this handle only; other handles on the old data keep it. To change what all of them see,
// write through operator* or a writing accessor.
JsonValue& JsonValue::operator=(const JsonValue& other)
{
    data_ = other.data_;
    return *this;
}

JsonValue::ValueType JsonValue::type() const
{
    return static_cast<ValueType>(data_->type);
}

JsonValue::operator ValueType() const
{
    return type();
}

// These tests go by the kind alone and do not look at the type of the stored Value.
bool JsonValue::isNull() const { return data_->type == nullValue; }
bool JsonValue::operator!() const { return isNull(); }
bool JsonValue::isBool() const { return data_->type == booleanValue; }
bool JsonValue::isInt() const { return data_->type == intValue; }
bool JsonValue::isIntegral() const { return data_->type == intValue; }
bool JsonValue::isDouble() const { return data_->type == realValue; }
bool JsonValue::isNumeric() const { return data_->type == intValue || data_->type == realValue; }
bool JsonValue::isString() const { return data_->type == stringValue; }
bool JsonValue::isArray() const { return data_->type == arrayValue; }
bool JsonValue::isObject() const { return data_->type == objectValue; }

// Returns a negative, zero or positive number. Values of different kinds order by kind code,
// whatever they hold; two handles on the same data are equal without a walk through their
// contents.
int JsonValue::compare(const JsonValue& other) const
{
    const JsonValueData& a = *data_;
    const JsonValueData& b = *other.data_;
    if (&a == &b) return 0;
    if (a.type != b.type) return a.type - b.type;

    switch (a.type) {
        case nullValue: return 0;
        // With text order the integer 10 comes before 9, because '1' is less than '9'.
        case intValue:
        case realValue:
        case stringValue:
        case booleanValue:
            // Byte-wise as C strings: numbers order by their text.
            return std::strcmp(a.value.toString().c_str(), b.value.toString().c_str());
        case arrayValue: {
            const Array& ea = a.elements();
            const Array& eb = b.elements();
            // Length decides before content, so [9] sorts before [1,2]. Equal lengths also make it
            // valid to index eb by the size of ea.
            if (ea.size() != eb.size()) return static_cast<int>(ea.size()) - static_cast<int>(eb.size());
            for (size_t i = 0; i < ea.size(); ++i) {
                int r = ea[i].compare(eb[i]);
                if (r != 0) return r;
            }
            return 0;
        }
        case objectValue: {
            const Object& ma = a.members();
            const Object& mb = b.members();
            // Equal sizes let both iterators advance together with only ia tested for the end. At
            // each step the key is compared before the value, so {"a":2} sorts before {"b":1}.
            if (ma.size() != mb.size()) return static_cast<int>(ma.size()) - static_cast<int>(mb.size());
            Object::const_iterator ia = ma.begin();
            Object::const_iterator ib = mb.begin();
            for (; ia != ma.end(); ++ia, ++ib) {
                int r = std::strcmp(ia->first.c_str(), ib->first.c_str());
                if (r != 0) return r;
                r = ia->second.compare(ib->second);
                if (r != 0) return r;
            }
            return 0;
        }
        default: return 0;
    }
}

bool JsonValue::operator<(const JsonValue& other) const { return compare(other) < 0; }
bool JsonValue::operator<=(const JsonValue& other) const { return compare(other) <= 0; }
bool JsonValue::operator>=(const JsonValue& other) const { return compare(other) >= 0; }
bool JsonValue::operator>(const JsonValue& other) const { return compare(other) > 0; }
bool JsonValue::operator==(const JsonValue& other) const { return compare(other) == 0; }
bool JsonValue::operator!=(const JsonValue& other) const { return compare(other) != 0; }

const Value* JsonValue::operator->() const { return &data_->value; }
// Writing through this changes the scalar and leaves the kind alone: a string assigned to an
// intValue still counts as an int.
Value* JsonValue::operator->() { return &data_->value; }
const Value& JsonValue::operator*() const { return data_->value; }
Value& JsonValue::operator*() { return data_->value; }
const Value& JsonValue::data() const { return data_->value; }
Value& JsonValue::data() { return data_->value; }

JsonValue::operator Value() const
{
    return data_->value;
}

// ---- arrays ----

unsigned long JsonValue::size() const
{
    // Counts array elements only. An object gives 0 however many members it has, and so empty() is
    // true for it.
    return data_->type == arrayValue ? view(data_).elements().size() : 0;
}

bool JsonValue::empty() const
{
    return size() == 0;
}

bool JsonValue::isValidIndex(unsigned long index) const
{
    return index < size();
}

void JsonValue::clear()
{
    // Only the elements go; the kind, scalar, members and comments stay. Testing parts first
    // avoids allocating lists just to clear them.
    if (data_->parts) data_->parts->elements.clear();
}

void JsonValue::resize(unsigned long n)
{
    if (!growsAsArray(*data_)) return;
    data_->type = arrayValue;
    Array& elements = data_->elements();
    if (n < elements.size()) {
        elements.resize(n);
        return;
    }
    // Each new slot is pushed as its own JsonValue(). Filling with resize(n, JsonValue()) would
    // copy one handle, and all the new elements would share the same data.
    elements.reserve(n);
    while (elements.size() < n) elements.push_back(JsonValue());
}

JsonValue& JsonValue::append(const JsonValue& v)
{
    if (!growsAsArray(*data_)) return missSlot();
    data_->type = arrayValue;
    Array& elements = data_->elements();
    // The element shares v's data rather than copying it. The returned reference is valid only
    // until the vector grows again.
    elements.push_back(v);
    return elements.back();
}

JsonValue JsonValue::get(unsigned long index, const JsonValue& fallback) const
{
    // The result is a handle on the element's own data: a member added through it shows in the
    // array, while assigning to it rebinds just the copy.
    if (index < size()) return view(data_).elements()[index];
    if (fallback.data_ == emptyValue.data_) return missValue();
    return fallback;
}

JsonValue JsonValue::operator[](unsigned long index) const
{
    if (index < size()) return view(data_).elements()[index];
    return missValue();
}

JsonValue JsonValue::operator[](int index) const
{
    if (index < 0) return missValue();
    return (*this)[static_cast<unsigned long>(index)];
}

// Grows the array to reach the index: get(3) on a null makes an array of four nulls and returns
// the last. Later growth may move the elements, so the reference must not be kept across it.
JsonValue& JsonValue::get(unsigned long index)
{
    if (!growsAsArray(*data_)) return missSlot();
    if (data_->type != arrayValue) data_->type = arrayValue;
    Array& elements = data_->elements();
    if (index >= elements.size()) {
        elements.reserve(index + 1);
        while (elements.size() <= index) elements.push_back(JsonValue());
    }
    return elements[index];
}

JsonValue& JsonValue::operator[](unsigned long index)
{
    return get(index);
}

JsonValue& JsonValue::operator[](int index)
{
    // A negative index would widen to a huge count.
    if (index < 0) return missSlot();
    return get(static_cast<unsigned long>(index));
}

const JsonValue::Array& JsonValue::array() const { return view(data_).elements(); }
// Gives the list whatever the kind and does not change the kind. Elements put in here on a null
// value leave it null, and size() still answers 0.
JsonValue::Array& JsonValue::array() { return data_->elements(); }

// ---- objects ----

bool JsonValue::has(const std::string& key) const
{
    if (data_->type != objectValue) return false;
    const Object& members = view(data_).members();
    return members.find(key) != members.end();
}

bool JsonValue::isMember(const std::string& key) const
{
    return has(key);
}

JsonValue JsonValue::get(const std::string& key, const JsonValue& fallback) const
{
    if (data_->type == objectValue) {
        const Object& members = view(data_).members();
        Object::const_iterator it = members.find(key);
        if (it != members.end()) return it->second;
    }
    if (fallback.data_ == emptyValue.data_) return missValue();
    return fallback;
}

JsonValue JsonValue::operator[](const std::string& key) const
{
    return get(key, emptyValue);
}

JsonValue JsonValue::operator[](const char* key) const
{
    // The null test must come before the std::string is built, which needs a valid pointer. An
    // empty key counts as a miss here, while the std::string overload does look it up.
    if (key == nullptr || *key == '\0') return missValue();
    return get(std::string(key), emptyValue);
}

JsonValue& JsonValue::get(const std::string& key)
{
    // An empty key or a wrong kind yields the throwaway slot, so what is assigned to it never
    // reaches this value.
    if (key.empty() || !growsAsObject(*data_)) return missSlot();
    // Only a change is written: looking up members that exist stays a read.
    if (data_->type != objectValue) data_->type = objectValue;
    Object& members = data_->members();
    // One search serves both the test and the insertion: with members a and c, looking for b stops
    // at c, and c is then the hint for inserting b before it. Later insertions leave the returned
    // reference valid, unlike in an array.
    Object::iterator it = members.lower_bound(key);
    if (it == members.end() || it->first != key) it = members.emplace_hint(it, key, JsonValue());
    return it->second;
}

JsonValue& JsonValue::operator[](const std::string& key)
{
    return get(key);
}

JsonValue& JsonValue::operator[](const char* key)
{
    if (key == nullptr || *key == '\0') return missSlot();
    return get(std::string(key));
}

JsonValue JsonValue::removeMember(const std::string& key)
{
    // Testing parts keeps a removal on an object without lists from allocating them.
    if (data_->type == objectValue && data_->parts) {
        Object& members = data_->parts->members;
        Object::iterator it = members.find(key);
        if (it != members.end()) {
            // The handle is copied before the erase, which destroys the one in the map; the copy
            // keeps the data alive for the caller.
            JsonValue removed = it->second;
            members.erase(it);
            return removed;
        }
    }
    return JsonValue();
}

const JsonValue::Object& JsonValue::object() const { return view(data_).members(); }
// As with array(), the kind is not changed, so members added to a null stay invisible to has().
JsonValue::Object& JsonValue::object() { return data_->members(); }

// ---- comments ----

void JsonValue::setComment(const std::string& text, CommentPlacement where)
{
    // Replaces an earlier comment at the same placement. Any kind can carry comments, and the
    // first one on a scalar allocates its Parts.
    data_->comments()[where] = text;
}

bool JsonValue::hasComment(CommentPlacement where) const
{
    const JsonValueData::Comments& comments = view(data_).comments();
    return comments.find(where) != comments.end();
}

std::string JsonValue::getComment(CommentPlacement where) const
{
    const JsonValueData::Comments& comments = view(data_).comments();
    JsonValueData::Comments::const_iterator it = comments.find(where);
    return it == comments.end() ? std::string() : it->second;
}

std::map<JsonValue::CommentPlacement, std::string> JsonValue::comments() const
{
    return view(data_).comments();
}

// ---- text and files ----

SharedBuffer JsonValue::toStyledString(WriteStyle style) const
{
    if (style == WriteStyle_Styled) {
        JsonStyleWriter writer(*this);
        return SharedBuffer(writer.str());
    }
    JsonFastWriter writer(*this, false);
    return SharedBuffer(writer.str());
}

SharedBuffer JsonValue::toStyledString(int style) const
{
    // Only 0 selects the styled form; every other number gives the fast one, so no unknown number
    // is cast to WriteStyle.
    return toStyledString(style == 0 ? WriteStyle_Styled : WriteStyle_Fast);
}

ErrorInfo JsonValue::read(const char* text, unsigned long length)
{
    // Empty input fails here without a message; a parse failure below carries the reader's
    // formatted messages.
    if (text == nullptr || length == 0) return ErrorInfo(Error_Code_Fail);
    JsonReader reader;
    if (reader.parse(text, text + length, *this, false)) return ErrorInfo();
    return ErrorInfo(Error_Code_Fail, reader.getFormatedErrorMessages());
}

ErrorInfo JsonValue::read(const SharedBuffer& buffer)
{
    return read(buffer.buf(), buffer.size());
}

ErrorInfo JsonValue::readFile(const std::string& path)
{
    // A file that loads as an empty buffer therefore fails on the zero length.
    return read(File::load(path));
}

}  // namespace Base
}  // namespace Public
