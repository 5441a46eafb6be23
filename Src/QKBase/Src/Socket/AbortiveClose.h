#pragma once
// SO_LINGER on with a time of 0, set by a caller on a connected stream,
// asks that its close be an abort: a reset, and over TLS no close_notify.
// The linger a connected socket gets at connect or accept is its default
// and asks nothing; the close is then orderly when nothing is on its way.

#include <sys/socket.h>

namespace Public {
namespace Network {

// Whether an SO_LINGER value asks for that abort.
inline bool asksAbortiveClose(const void* value, int length)
{
    if (value == nullptr || length < (int)sizeof(linger)) return false;
    const linger* chosen = static_cast<const linger*>(value);
    return chosen->l_onoff != 0 && chosen->l_linger == 0;
}

}  // namespace Network
}  // namespace Public
