/*
 * Sends a held body piece by piece without using it up: pop copies from the body at a position of
 * its own, so a new instance over the same body begins at byte 0 again. Without a body it answers
 * as an empty one.
 */
#include "ReplayContent.h"

#include <algorithm>

using Public::Base::SharedBuffer;

namespace Public {
namespace Network {

ReplayContent::ReplayContent(const std::shared_ptr<IContent>& source) : body(source) {}

unsigned int ReplayContent::size() { return body ? body->size() : 0; }

unsigned int ReplayContent::append(const char*, unsigned int, bool& finished)
{
    finished = false;
    return 0;
}

SharedBuffer ReplayContent::pop()
{
    unsigned int total = size();
    unsigned int at = position.load();
    if (at >= total) return SharedBuffer();
    // A body of 600 KiB goes out as 256, 256 and 88 KiB.
    unsigned int wanted = std::min(PieceBytes, total - at);
    SharedBuffer piece;
    char* bytes = piece.__reserve(wanted, __FUNCTION__, __LINE__);
    if (bytes == nullptr) return SharedBuffer();
    unsigned int got = body->read(at, bytes, wanted);
    if (got == 0) return SharedBuffer();
    // The body may give less than was asked. Trimming the piece and advancing by got makes the
    // next pop continue right behind it.
    piece.__resize(got, __FUNCTION__, __LINE__);
    position += got;
    return piece;
}

unsigned int ReplayContent::read(unsigned int pos, char* buf, unsigned int len)
{
    return body ? body->read(pos, buf, len) : 0;
}

SharedBuffer ReplayContent::read() { return body ? body->read() : SharedBuffer(); }

bool ReplayContent::broken() { return body && body->broken(); }

}  // namespace Network
}  // namespace Public
