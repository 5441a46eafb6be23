// Chunked decoder: the bytes decoded, the end and a break are the same
// whichever way the input is split (whole, in two at a point the input
// picks, a byte at a time); it never yields more data than it was given nor
// consumes what it was not, and reports the end at most once. In a body it
// ends, every byte that is not chunk data (size lines, extensions, line
// breaks, trailers) holds CR only before LF, LF only after CR, and no other
// control byte but a tab: no peer can end one of those lines elsewhere.
#include "FuzzCheck.h"
#include "Socket/ChunkData.h"

#include <vector>

using Public::Network::ChunkData;

namespace {

struct Decoded {
    std::string data;
    size_t consumed = 0;
    int finished = 0;
    bool broken = false;
};

Decoded decode(const std::string& stream, size_t step, size_t cut)
{
    Decoded out;
    ChunkData decoder;
    decoder.setReadCallback(ChunkData::Callback([&out](const char* data, unsigned int len) {
        out.data.append(data, len);
        return len;
    }));
    std::string pending;
    size_t from = 0;
    while (from < stream.size()) {
        size_t end = step == 0 ? (from < cut ? cut : stream.size()) : std::min(stream.size(), from + step);
        pending.append(stream, from, end - from);
        from = end;
        bool finished = false;
        unsigned int used = decoder.append(pending.data(), (unsigned int)pending.size(), finished);
        FUZZ_CHECK(used <= pending.size(), "consumes only what it was given");
        pending.erase(0, used);
        out.consumed += used;
        out.finished += finished ? 1 : 0;
    }
    out.broken = decoder.broken();
    return out;
}

// Whole, in one call: the offsets of the chunk data are known.
bool framingLinesSound(const std::string& stream)
{
    std::vector<bool> data(stream.size(), false);
    ChunkData decoder;
    decoder.setReadCallback(ChunkData::Callback([&](const char* bytes, unsigned int len) {
        const size_t at = (size_t)(bytes - stream.data());
        for (size_t i = at; i < at + len && i < data.size(); ++i) data[i] = true;
        return len;
    }));
    bool finished = false;
    const unsigned int used = decoder.append(stream.data(), (unsigned int)stream.size(), finished);
    if (!finished) return true;
    for (size_t i = 0; i < used; ++i) {
        if (data[i]) continue;
        const unsigned char c = (unsigned char)stream[i];
        if (c == '\r' && (i + 1 >= used || data[i + 1] || stream[i + 1] != '\n')) return false;
        if (c == '\n' && (i == 0 || data[i - 1] || stream[i - 1] != '\r')) return false;
        if (c != '\r' && c != '\n' && c != '\t' && (c < ' ' || c == 0x7f)) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string stream = fuzzText(data, size);
    Decoded whole = decode(stream, 0, stream.size());
    FUZZ_CHECK(whole.data.size() <= stream.size(), "no more data than input");
    FUZZ_CHECK(whole.finished <= 1, "one end");
    FUZZ_CHECK(!(whole.broken && whole.finished), "broken or finished");
    FUZZ_CHECK(framingLinesSound(stream), "size and trailer lines end only at CR LF");

    std::vector<Decoded> others;
    others.push_back(decode(stream, 0, size == 0 ? 0 : data[0] % (size + 1)));
    if (size <= 4096) others.push_back(decode(stream, 1, 0));
    for (const Decoded& other : others) {
        FUZZ_CHECK(other.data == whole.data, "same bytes whatever the split");
        FUZZ_CHECK(other.finished == whole.finished, "same end whatever the split");
        FUZZ_CHECK(other.broken == whole.broken, "same break whatever the split");
        FUZZ_CHECK(other.consumed == whole.consumed, "same bytes consumed whatever the split");
    }
    return 0;
}
