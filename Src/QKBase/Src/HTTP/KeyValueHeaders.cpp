/*
 * Stores header fields in a map whose entries hold the field's name and its list of values, and
 * finds them by scanning the names with sameFieldName. push() replaces a field's values, while
 * add() and addText() append to them; all of them, like operator[], call insert() only after
 * find() has missed. Map nodes of destroyed heads are kept per thread, and insert() refills them
 * before it allocates new ones.
 */
#include "Socket/KeyValueHeaders.h"

#include "HTTP/FieldName.h"

namespace Public {
namespace Network {

using Public::Base::Value;

namespace {

// Map nodes of the heads gone on this thread, each with its strings' and
// values' room, carrying the next heads' fields without an allocation.
// Bounded in count and in the room each keeps.
class SpareFields {
public:
    static const size_t MaxNodes = 32;
    static const size_t MaxNameRoom = 64;
    static const size_t MaxValueRoom = 4;

    // This thread's spares, or null once they are gone (thread exit). One
    // thread-local look-up once they are made.
    static SpareFields* ofThread()
    {
        Slot& slot = threadSlot;
        if (slot.spares != nullptr) return slot.spares;
        if (slot.gone) return nullptr;
        // Built when a thread first gets here and destroyed at its exit; the slot spares later
        // calls the check for that.
        thread_local SpareFields owned;
        slot.spares = &owned;
        return slot.spares;
    }

    ~SpareFields()
    {
        // Heads destroyed later in the thread's exit still read the slot. The null pointer and the
        // flag send them to the map's ordinary allocation and release instead of to this dead
        // list.
        threadSlot.spares = nullptr;
        threadSlot.gone = true;
    }

    bool take(KeyValueHeaders::Fields::node_type& node)
    {
        if (nodes.empty()) return false;
        // The node still carries its old key and name, which the caller must overwrite; its values
        // were cleared by keep().
        node = std::move(nodes.back());
        nodes.pop_back();
        return true;
    }

    void keep(KeyValueHeaders::Fields& fields)
    {
        // Fields left over when the list is full stay in the map and are freed with it: with 30
        // spares held and 5 acceptable fields, two are kept and three freed.
        while (!fields.empty() && nodes.size() < MaxNodes) {
            KeyValueHeaders::Fields::node_type node = fields.extract(fields.begin());
            HeaderInfo& info = node.mapped();
            if (node.key().capacity() > MaxNameRoom || info.name.capacity() > MaxNameRoom ||
                info.values.capacity() > MaxValueRoom) {
                // The extracted node is freed here and uses up none of the places. A single long
                // name or a field with room for more than 4 values would otherwise hold its memory
                // as long as the thread runs.
                continue;
            }
            // Drops the values now but keeps the vector's room, which is what the next field
            // reuses.
            info.values.clear();
            nodes.push_back(std::move(node));
        }
    }

private:
    // Plain data: read without a guard or a destructor of its own.
    struct Slot {
        SpareFields* spares;
        bool gone;
    };
    static thread_local Slot threadSlot;

    std::vector<KeyValueHeaders::Fields::node_type> nodes;
};

thread_local SpareFields::Slot SpareFields::threadSlot = {nullptr, false};

}  // namespace

KeyValueHeaders::~KeyValueHeaders()
{
    if (fields.empty()) return;
    SpareFields* spares = SpareFields::ofThread();
    if (spares != nullptr) spares->keep(fields);
}

// The field must not be present yet. The entry returned has no values, so the caller has to add
// the first; the reference stays good while other fields come and go, as map nodes do not move.
HeaderInfo& KeyValueHeaders::insert(const std::string& name)
{
    Fields::node_type node;
    SpareFields* spares = SpareFields::ofThread();
    if (spares == nullptr || !spares->take(node)) {
        HeaderInfo& info = fields.try_emplace(name).first->second;
        info.name = name;
        // Most fields keep one value: room for it alone.
        info.values.reserve(1);
        return info;
    }
    // A key can be changed only while its node is outside the map. Key and name are both set,
    // since find() compares the name and the map files the node by its key.
    node.key() = name;
    node.mapped().name = name;
    return fields.insert(std::move(node)).position->second;
}

KeyValueHeaders::Fields::iterator KeyValueHeaders::find(const std::string& name)
{
    for (Fields::iterator it = fields.begin(); it != fields.end(); ++it) {
        if (sameFieldName(it->second.name, name.data(), name.size())) return it;
    }
    return fields.end();
}

KeyValueHeaders::Fields::const_iterator KeyValueHeaders::find(const std::string& name) const
{
    for (Fields::const_iterator it = fields.begin(); it != fields.end(); ++it) {
        if (sameFieldName(it->second.name, name.data(), name.size())) return it;
    }
    return fields.end();
}

// Takes a pointer and a length, so a look-up needs no string made for it. The result is null when
// nothing matches and is valid only until the field is removed.
const HeaderInfo* KeyValueHeaders::field(const char* name, size_t length) const
{
    for (const auto& entry : fields) {
        if (sameFieldName(entry.second.name, name, length)) return &entry.second;
    }
    return nullptr;
}

Value& KeyValueHeaders::operator[](const std::string& name)
{
    Fields::iterator it = find(name);
    HeaderInfo& info = it == fields.end() ? insert(name) : it->second;
    // A field just inserted has no value yet, and a reference to one must be returned. Reading an
    // absent field this way therefore creates it, which header() does not.
    if (info.values.empty()) info.values.push_back(Value());
    return info.values.front();
}

Value KeyValueHeaders::header(const std::string& name, uint32_t index) const
{
    Fields::const_iterator it = find(name);
    // An absent field and an index past the end give the same empty Value; headerSize() tells them
    // apart. With two values, index 1 gives the second and index 2 the empty one.
    if (it == fields.end() || index >= it->second.values.size()) return Value();
    return it->second.values[index];
}

std::vector<Value> KeyValueHeaders::_headers(const std::string& name) const
{
    Fields::const_iterator it = find(name);
    return it == fields.end() ? std::vector<Value>() : it->second.values;
}

size_t KeyValueHeaders::headerSize(const std::string& name) const
{
    Fields::const_iterator it = find(name);
    return it == fields.end() ? 0 : it->second.values.size();
}

void KeyValueHeaders::push(const std::string& name, const Value& value)
{
    Fields::iterator it = find(name);
    if (it == fields.end()) {
        add(name, value);
        return;
    }
    // However many values were added before, one remains. The field keeps the spelling of the name
    // it was first stored under.
    it->second.values.clear();
    it->second.values.push_back(value);
}

void KeyValueHeaders::add(const std::string& name, const Value& value)
{
    Fields::iterator it = find(name);
    if (it == fields.end()) {
        insert(name).values.push_back(value);
        return;
    }
    it->second.values.push_back(value);
}

void KeyValueHeaders::addText(std::string&& name, std::string&& text)
{
    Fields::iterator it = find(name);
    if (it == fields.end()) {
        // Only the text is moved; the name is copied into the node, whose strings may already have
        // the room.
        insert(name).values.emplace_back(std::move(text));
        return;
    }
    it->second.values.emplace_back(std::move(text));
}

void KeyValueHeaders::remove(const std::string& name)
{
    Fields::iterator it = find(name);
    // An absent name is ignored. The erased node is freed, not kept among the thread's spares.
    if (it != fields.end()) fields.erase(it);
}

}  // namespace Network
}  // namespace Public
