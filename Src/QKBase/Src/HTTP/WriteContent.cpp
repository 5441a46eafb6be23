/*
 * Collects a body to send in a store and serves it from there. Plain writes, form parts and
 * encoded chunks all pass through the internal write, which stores the bytes and then tells the
 * notify object, while a file to send becomes the store itself. Reading calls fetch the current
 * store first and answer as empty while there is none. A refused write leaves a flag that broken
 * reports, so an incomplete body can be told from a whole one.
 */
#include "WriteContentInternal.h"

#include "ExchangeArena.h"
#include "HTTPCacheWhole.h"

#include "Base/File.h"
#include "Base/FileInfo.h"
#include "Base/PrintLog.h"
#include "Socket/HTTPCacheFile.h"
#include "Socket/HTTPCacheMem.h"
#include "Socket/HTTPMediaType.h"

#include <sys/stat.h>

using Public::Base::File;
using Public::Base::FileInfo;
using Public::Base::SharedBuffer;

namespace Public {
namespace Network {

std::shared_ptr<HTTPCache> WriteContent::WriteContentInternal::writableStore()
{
    // The lock covers both the late creation here and the swap in writeFromFile. The returned
    // shared pointer keeps a store alive for a write under way even if it is swapped out
    // meanwhile.
    std::lock_guard<std::mutex> lock(storeMutex);
    if (!store && memoryStore) store = std::make_shared<HTTPCacheMem>();
    return store;
}

unsigned int WriteContent::WriteContentInternal::write(const char* data, unsigned int len)
{
    if (data != nullptr) {
        // The exchange lets exactly one call see itself as the first, even when writes overlap.
        const bool first = !given.exchange(true);
        // A notify object that accepts the first bytes here has dealt with them itself: no store
        // is made and WriteNotify is not called.
        if (first && memoryStore && notify != nullptr && notify->WriteWholeNotify(data, len)) return 0;
        std::shared_ptr<HTTPCache> target = writableStore();
        if (!target || !writeWhole(*target, data, len)) {
            // Logged for the first refusal only. The return value is 0 either way, so callers must
            // look at storeRefused.
            if (!storeRefused.exchange(true)) {
                logerror("HTTP body to send: its store refused %u bytes, the body is incomplete", len);
            }
            return 0;
        }
    }
    // Null data stores nothing but still reaches this call.
    if (notify != nullptr) notify->WriteNotify();
    return 0;
}

void WriteContent::WriteContentInternal::setUp(const std::shared_ptr<HTTPHeader>& head, WriteContenNotify* owner,
                                               HTTPCacheType type)
{
    header = head;
    notify = owner;
    if (type == HTTPCacheType_File) {
        store = std::make_shared<HTTPCacheFile>();
    } else {
        // The memory store waits for the first write that needs it, so a body handed over whole
        // costs none.
        memoryStore = true;
    }
}

WriteContent::WriteContent(const std::shared_ptr<HTTPHeader>& header, WriteContenNotify* notify, HTTPCacheType type)
    : internal(ExchangeArena::place<WriteContentInternal>(nullptr, nullptr))
{
    internal->setUp(header, notify, type);
}

WriteContent::WriteContent(ExchangeArena& arena, const std::shared_ptr<HTTPHeader>& header, WriteContenNotify* notify,
                           HTTPCacheType type)
    : internal(ExchangeArena::place<WriteContentInternal>(&arena, &arena))
{
    internal->setUp(header, notify, type);
}

// The arena is taken from internal itself, so one destructor serves both constructors.
WriteContent::~WriteContent() { ExchangeArena::unplace(internal->arena, internal); }

unsigned int WriteContent::size()
{
    std::shared_ptr<HTTPCache> store = internal->currentStore();
    return store ? store->totalsize() : 0;
}

unsigned int WriteContent::append(const char*, unsigned int, bool& finished)
{
    finished = false;
    return 0;
}

SharedBuffer WriteContent::pop()
{
    std::shared_ptr<HTTPCache> store = internal->currentStore();
    return store ? store->pop() : SharedBuffer();
}

unsigned int WriteContent::read(unsigned int pos, char* buf, unsigned int len)
{
    std::shared_ptr<HTTPCache> store = internal->currentStore();
    return store ? store->read(pos, buf, len) : 0;
}

SharedBuffer WriteContent::read()
{
    std::shared_ptr<HTTPCache> store = internal->currentStore();
    return store ? readWhole(*store) : SharedBuffer();
}

bool WriteContent::broken() { return internal->storeRefused || internal->partRefused; }

unsigned int WriteContent::write(const char* data, unsigned int len) { return internal->write(data, len); }

unsigned int WriteContent::write(const SharedBuffer& buffer)
{
    return internal->write(buffer.buf(), (unsigned int)buffer.size());
}

bool WriteContent::writeFromFile(const std::string& path, bool deleteWhenDone)
{
    // Checked first so that a refused file is never removed by a store
    // made with deleteWhenDone.
    FileInfo info;
    if (!File::stat(path, info) || !File::access(path, File::AccessMode_Read)) {
        logerror("HTTP body from file %s: the file cannot be read", path);
        return false;
    }
    // A folder, device or FIFO has no length to announce.
    if (!S_ISREG(info.mode)) {
        logerror("HTTP body from file %s: not a regular file", path);
        return false;
    }
    // Sizes are unsigned int throughout this class: 4294967295 bytes still pass, one more is
    // refused.
    if (info.size > 0xFFFFFFFFull) {
        logerror("HTTP body from file %s: %llu bytes, a body holds less than 4 GiB", path,
                 (unsigned long long)info.size);
        return false;
    }
    std::shared_ptr<HTTPCacheFile> file = std::make_shared<HTTPCacheFile>(path, deleteWhenDone, true);
    if (!file->isOpen()) {
        logerror("HTTP body from file %s: the file cannot be opened", path);
        return false;
    }
    {
        // Swapped only after the new file has opened, so a refused file leaves the earlier store
        // and flags as they were.
        std::lock_guard<std::mutex> lock(internal->storeMutex);
        internal->store = file;
    }
    // Marks the body as begun, so a later write is no longer offered to WriteWholeNotify.
    internal->given = true;
    // Earlier refusals concerned the body just replaced. Left set, they would make broken report
    // the new one as incomplete.
    internal->storeRefused = false;
    internal->partRefused = false;
    internal->setWriteFileName(path);
    if (internal->notify != nullptr) internal->notify->WriteNotify();
    return true;
}

void WriteContent::writeChunk(const char* data, unsigned int len)
{
    // The first chunk settles the framing for the whole body: once encoder or plainChunks is set,
    // this block is skipped. The header field is set before the notify object is asked, so it is
    // there for plain chunks too.
    if (!internal->encoder && !internal->plainChunks) {
        if (internal->header) internal->header->headers["Transfer-Encoding"] = "chunked";
        internal->plainChunks = internal->notify != nullptr && internal->notify->ChunksGoPlain();
        if (!internal->plainChunks) {
            internal->encoder =
                std::make_shared<ChunkData>(ChunkData::Callback(&WriteContentInternal::write, internal));
        }
    }
    if (!internal->plainChunks) {
        // The encoder's output comes back through the internal write, so framed bytes are stored
        // and announced like others. A length of 0 goes to the encoder as well.
        internal->encoder->write(data, len);
    } else if (len > 0) {
        internal->write(data, len);
    } else if (internal->notify != nullptr) {
        // The last chunk: with no framing to end the body, its source does.
        internal->notify->WriteFinishNotify();
    }
}

void WriteContent::writeChunkEnd()
{
    // With an encoder, a chunk of length 0 does not call WriteFinishNotify by itself, so such a
    // body has to be ended through this method.
    writeChunk(nullptr, 0);
    // A plain body was finished by its last chunk.
    if (!internal->plainChunks && internal->notify != nullptr) internal->notify->WriteFinishNotify();
}

std::string WriteContent::getFileMediaType(const std::string& fileName)
{
    return HTTPMediaType::getFileMediaType(fileName);
}

}  // namespace Network
}  // namespace Public
