#include "Socket/ChunkData.h"

#include <cstdio>
#include <cstring>

namespace Public {
namespace Network {

namespace {

enum class DecodeState { SizeLine, Data, DataEnd, Trailer, Done, Broken };

int hexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A control byte other than a tab: a bare CR or LF in a size or trailer
// line ends that line for some peers and not for others.
bool holdsControlByte(const char* text, size_t len)
{
    for (size_t i = 0; i < len; ++i) {
        const unsigned char c = (unsigned char)text[i];
        if ((c < ' ' && c != '\t') || c == 0x7f) return true;
    }
    return false;
}

// The chunk size of a size line: 1 to 8 hex digits, then nothing, or blanks
// and ";" extensions without control bytes. False for anything else.
bool readChunkSize(const char* line, size_t len, uint64_t& size)
{
    size_t digits = 0;
    size = 0;
    while (digits < len && hexDigit(line[digits]) >= 0) {
        if (digits == 8) return false;
        size = size * 16 + (uint64_t)hexDigit(line[digits]);
        ++digits;
    }
    if (digits == 0) return false;
    size_t pos = digits;
    while (pos < len && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
    return pos == len || (line[pos] == ';' && !holdsControlByte(line + pos, len - pos));
}

}  // namespace

struct ChunkData::ChunkDataInternal {
    // Function guards its own target, so callbacks may be replaced while
    // bytes are decoded.
    Callback writeCallback;
    Callback readCallback;

    DecodeState state = DecodeState::SizeLine;
    // Data bytes still due in the current chunk, or line-break bytes still
    // due after it.
    uint64_t remaining = 0;
    uint64_t trailerBytes = 0;

    // Offset of the CR LF that ends the line at data, or -1. Broken is set as
    // soon as the line is too long, or holds a CR or LF that is not its CR
    // LF, however the rest arrives, so the outcome does not depend on how
    // the input was split.
    int64_t lineEnd(const char* data, unsigned int left)
    {
        // A line longer than this is refused whatever it holds.
        const unsigned int window = left < MaxLineBytes + 2 ? left : MaxLineBytes + 2;
        const void* feed = ::memchr(data, '\n', window);
        int64_t end = -1;
        size_t beforeEnd = window == 0 ? 0 : window - 1;  // a CR last may yet be followed by LF
        bool bare = false;
        if (feed != nullptr) {
            const size_t at = (size_t)(static_cast<const char*>(feed) - data);
            bare = at == 0 || data[at - 1] != '\r';
            end = bare ? -1 : (int64_t)(at - 1);
            beforeEnd = bare ? at : at - 1;
        }
        bare = bare || ::memchr(data, '\r', beforeEnd) != nullptr;
        bool tooLong = end > (int64_t)MaxLineBytes;
        if (end < 0) {
            tooLong = left > MaxLineBytes + 1 || (left == MaxLineBytes + 1 && data[left - 1] != '\r');
        }
        if (tooLong || bare) {
            state = DecodeState::Broken;
            return -1;
        }
        return end;
    }

    unsigned int decode(const char* data, unsigned int len, bool& finished)
    {
        Callback reader = readCallback;
        unsigned int used = 0;
        while (used < len) {
            const char* at = data + used;
            unsigned int left = len - used;
            switch (state) {
                case DecodeState::SizeLine: {
                    int64_t end = lineEnd(at, left);
                    if (end < 0) return used;
                    uint64_t size = 0;
                    if (!readChunkSize(at, (size_t)end, size) || size > MaxChunkSize) {
                        state = DecodeState::Broken;
                        return used;
                    }
                    used += (unsigned int)end + 2;
                    remaining = size;
                    state = size == 0 ? DecodeState::Trailer : DecodeState::Data;
                    break;
                }
                case DecodeState::Data: {
                    unsigned int take = remaining < left ? (unsigned int)remaining : left;
                    reader(at, take);
                    used += take;
                    remaining -= take;
                    if (remaining == 0) {
                        state = DecodeState::DataEnd;
                        remaining = 2;
                    }
                    break;
                }
                case DecodeState::DataEnd: {
                    char expected = remaining == 2 ? '\r' : '\n';
                    if (*at != expected) {
                        state = DecodeState::Broken;
                        return used;
                    }
                    ++used;
                    if (--remaining == 0) state = DecodeState::SizeLine;
                    break;
                }
                case DecodeState::Trailer: {
                    int64_t end = lineEnd(at, left);
                    if (end < 0) return used;
                    if (holdsControlByte(at, (size_t)end)) {
                        state = DecodeState::Broken;
                        return used;
                    }
                    used += (unsigned int)end + 2;
                    if (end == 0) {
                        state = DecodeState::Done;
                        finished = true;
                        return used;
                    }
                    trailerBytes += (uint64_t)end + 2;
                    if (trailerBytes > MaxTrailerBytes) {
                        state = DecodeState::Broken;
                        return used;
                    }
                    break;
                }
                case DecodeState::Done:
                case DecodeState::Broken:
                    return used;
            }
        }
        return used;
    }
};

ChunkData::ChunkData() : internal(new ChunkDataInternal) {}

ChunkData::ChunkData(const Callback& writeCallback) : internal(new ChunkDataInternal)
{
    internal->writeCallback = writeCallback;
}

ChunkData::~ChunkData() { delete internal; }

void ChunkData::setReadCallback(const Callback& readCallback)
{
    internal->readCallback = readCallback;
}

unsigned int ChunkData::append(const char* data, unsigned int len, bool& finished)
{
    finished = false;
    if (data == nullptr || len == 0) return 0;
    return internal->decode(data, len, finished);
}

void ChunkData::write(const char* data, unsigned int len)
{
    char sizeLine[32];
    int sizeLen = snprintf(sizeLine, sizeof(sizeLine), "%x\r\n", len);
    Callback writer = internal->writeCallback;
    writer(sizeLine, (unsigned int)sizeLen);
    writer(data, len);
    writer("\r\n", 2);
}

bool ChunkData::broken() const { return internal->state == DecodeState::Broken; }

bool ChunkData::finished() const { return internal->state == DecodeState::Done; }

}  // namespace Network
}  // namespace Public
