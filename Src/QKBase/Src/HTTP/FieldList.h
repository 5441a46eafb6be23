#ifndef __QKBASE_HTTP_FIELDLIST_H__
#define __QKBASE_HTTP_FIELDLIST_H__

// Private: the elements of a comma-separated field value.

#include <string_view>

namespace Public {
namespace Network {

// Calls visit with each element of list, blanks around it removed; empty
// elements are skipped, as a recipient of a list does. Stops early when
// visit returns false, and then returns false. Read byte by byte: lists
// are a word or two.
template <class Visit>
bool forEachListElement(std::string_view list, Visit&& visit)
{
    const char* at = list.data();
    const char* const end = at + list.size();
    while (true) {
        while (at != end && (*at == ' ' || *at == '\t')) ++at;
        const char* const first = at;
        while (at != end && *at != ',') ++at;
        const char* last = at;
        while (last != first && (last[-1] == ' ' || last[-1] == '\t')) --last;
        if (last != first && !visit(std::string_view(first, (size_t)(last - first)))) return false;
        if (at == end) return true;
        ++at;
    }
}

}  // namespace Network
}  // namespace Public

#endif
