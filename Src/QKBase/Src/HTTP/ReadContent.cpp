/*
 * Takes in the body of an HTTP message and keeps it in memory or in a file for reading back.
 * append() is the way in: a chunked body passes through a decoder, which calls back with the
 * decoded bytes for the data callback, the store or both, while other bodies go straight to the
 * store. Whether there is a store and a decoder is settled in the constructors. The reading
 * methods use whatever store exists and return nothing while there is none, and a refused write
 * marks the body broken for good.
 */
#include "Socket/ReadContent.h"

#include "HTTP/ExchangeArena.h"
#include "HTTP/HTTPBodyLength.h"
#include "HTTPCacheWhole.h"

#include "Base/File.h"
#include "Base/PrintLog.h"
#include "Socket/ChunkData.h"
#include "Socket/HTTPCacheFile.h"
#include "Socket/HTTPCacheMem.h"
#include "Socket/HTTPHeader.h"

#include <atomic>
#include <memory>
#include <mutex>

using Public::Base::File;
using Public::Base::Function;
using Public::Base::SharedBuffer;

namespace Public {
namespace Network {

namespace {

const unsigned int ReadToFileStep = 1024;

// No header counts as not chunked.
bool saysChunked(const std::shared_ptr<HTTPHeader>& header) { return header && HTTPBodyLength::isChunked(*header); }

}  // namespace

struct ReadContent::ReadContentInternal {
    explicit ReadContentInternal(ExchangeArena* owner) : arena(owner) {}

    // The block the record is placed in; null: the heap.
    ExchangeArena* const arena;
    // Set once; a memory store is made at the first bytes, so a body that
    // stays empty costs none.
    std::atomic<HTTPCache*> store{nullptr};
    // Owns what the atomic pointer above publishes; readers go through that pointer and need no
    // lock.
    std::unique_ptr<HTTPCache> ownedStore;
    // Says that a memory store is wanted, not that one exists.
    bool memoryStore = false;
    std::mutex storeMutex;
    // The path given or generated for a file store; empty for a memory one, which the log message
    // relies on.
    std::string fileName;
    Function<void(const char*, unsigned int)> dataCallback;
    // Decoded bytes reach the store also while a data callback is set.
    std::atomic<bool> storeWithCallback{false};
    // Null unless the body is chunked; append() and setDataCallback() choose their course by it.
    std::shared_ptr<ChunkData> decoder;
    // Not owned: it must outlive every later setDataCallback() on a chunked body. The arena
    // constructor leaves it null.
    WriteContenNotify* notify = nullptr;
    // The store refused bytes: the body cannot be complete.
    std::atomic<bool> storeRefused{false};

    // Decoded chunk data: to the data callback when set, else the store.
    unsigned int chunkReadCallback(const char* data, unsigned int len)
    {
        Function<void(const char*, unsigned int)> callback = dataCallback;
        if (callback) callback(data, len);
        // Without a callback the bytes go to the store; with one they go there only if
        // storeWithCallback is set. A body with no store then simply drops them.
        if (!callback || storeWithCallback) {
            HTTPCache* target = writable();
            if (target != nullptr && !writeWhole(*target, data, len)) refused(len);
        }
        // The full length is reported even after a refusal, so decoding goes on to the body's end;
        // the loss shows in broken().
        return len;
    }

    HTTPCache* current() const { return store.load(std::memory_order_acquire); }

    // The store bytes go to (made now when it is a memory one); null when
    // there is none.
    HTTPCache* writable()
    {
        HTTPCache* target = current();
        if (target != nullptr || !memoryStore) return target;
        std::lock_guard<std::mutex> lock(storeMutex);
        // Looked at again under the lock: two threads may both have found no store, and the second
        // must use the one the first made.
        if (!ownedStore) {
            ownedStore.reset(new HTTPCacheMem());
            // Pairs with the acquire in current(): whoever sees the pointer sees a fully built
            // store.
            store.store(ownedStore.get(), std::memory_order_release);
        }
        return ownedStore.get();
    }

    // True also for a memory store not made yet, so that append() does not discard the very bytes
    // that would create it.
    bool hasStore() const { return memoryStore || current() != nullptr; }

    // A generated cache file for HTTPCacheType_File, memory made at the
    // first bytes for the other stored types.
    void setStore(HTTPCacheType type)
    {
        if (type == HTTPCacheType_File) {
            HTTPCacheFile* file = new HTTPCacheFile();
            fileName = file->path();
            ownedStore.reset(file);
            store = ownedStore.get();
        } else if (type != HTTPCacheType_None) {
            memoryStore = true;
        }
    }

    // A chunked body decodes also without a store, so its end is seen.
    void decodeChunks()
    {
        decoder = std::make_shared<ChunkData>();
        // The callback holds this record's plain address, so the record must stay where it was
        // placed while the decoder is in use.
        decoder->setReadCallback(ChunkData::Callback(&ReadContentInternal::chunkReadCallback, this));
        if (notify != nullptr) notify->ReadReady();
    }

    void refused(unsigned int len)
    {
        // Logged at the first refusal only; the flag is never cleared.
        if (!storeRefused.exchange(true)) {
            logerror("HTTP body store %s refused %u bytes: the body is incomplete",
                     fileName.empty() ? std::string("in memory") : fileName, len);
        }
    }
};

ReadContent::ReadContent(const std::shared_ptr<HTTPHeader>& header, WriteContenNotify* notify, HTTPCacheType type,
                         const std::string& saveFile)
    : internal(ExchangeArena::place<ReadContentInternal>(nullptr, nullptr))
{
    internal->notify = notify;
    internal->fileName = saveFile;
    // A file name overrides the type, which then goes unused.
    if (!saveFile.empty()) {
        internal->ownedStore.reset(new HTTPCacheFile(saveFile, false, false));
        internal->store = internal->ownedStore.get();
    } else {
        internal->setStore(type);
    }
    // Comes last because it may call notify->ReadReady(), which should find the store settled.
    // That call happens before the constructor has returned.
    if (saysChunked(header)) internal->decodeChunks();
}

ReadContent::ReadContent(ExchangeArena& arena, bool chunked, HTTPCacheType type)
    : internal(ExchangeArena::place<ReadContentInternal>(&arena, &arena))
{
    internal->setStore(type);
    if (chunked) internal->decodeChunks();
}

ReadContent::~ReadContent() { ExchangeArena::unplace(internal->arena, internal); }

unsigned int ReadContent::size()
{
    HTTPCache* store = internal->current();
    return store != nullptr ? store->totalsize() : 0;
}

unsigned int ReadContent::append(const char* data, unsigned int len, bool& finished)
{
    if (internal->decoder) return internal->decoder->append(data, len, finished);
    // With neither decoder nor store the bytes are dropped but reported as taken.
    if (!internal->hasStore()) return len;
    finished = false;
    // An empty piece must stop here: it would create the memory store for nothing, and its result
    // of 0 would pass for a refusal.
    if (len == 0) return 0;
    // Less than len may be taken, and the caller gets that count: 60 of 100 returns 60 and is no
    // refusal, only 0 is.
    unsigned int taken = internal->writable()->write(data, len);
    if (taken == 0) internal->refused(len);
    return taken;
}

SharedBuffer ReadContent::pop()
{
    HTTPCache* store = internal->current();
    return store != nullptr ? store->pop() : SharedBuffer();
}

unsigned int ReadContent::read(unsigned int pos, char* buf, unsigned int len)
{
    HTTPCache* store = internal->current();
    return store != nullptr ? store->read(pos, buf, len) : 0;
}

SharedBuffer ReadContent::read()
{
    HTTPCache* store = internal->current();
    return store != nullptr ? readWhole(*store) : SharedBuffer();
}

bool ReadContent::broken() { return internal->storeRefused || (internal->decoder && internal->decoder->broken()); }

std::string ReadContent::cacheFileName() const { return internal->fileName; }

void ReadContent::setDataCallback(const Function<void(const char*, unsigned int)>& callback)
{
    // The callback alone gets the decoded bytes from here on, so size() and read() do not see
    // them.
    setDataCallback(callback, false);
}

void ReadContent::setDataCallback(const Function<void(const char*, unsigned int)>& callback, bool alsoStore)
{
    // Has no effect on an unchunked body, whose bytes append() writes to the store without asking
    // the callback.
    if (!internal->decoder) return;
    internal->storeWithCallback = alsoStore;
    internal->dataCallback = callback;
    if (internal->notify != nullptr) internal->notify->ReadReady();
}

bool ReadContent::readToFile(const std::string& path) const
{
    File file;
    if (!file.open(path, File::OpenFlag_Write | File::OpenFlag_Create)) return false;
    bool complete = true;
    // A body without a store still leaves an empty file and counts as complete.
    if (HTTPCache* store = internal->current()) {
        char step[ReadToFileStep];
        unsigned int position = 0;
        for (;;) {
            // Goes on until a read returns nothing. With full steps, 2500 bytes are copied as
            // 1024, 1024 and 452, and the fourth read ends the loop.
            unsigned int got = store->read(position, step, sizeof(step));
            if (got == 0) break;
            if (file.write(step, got) != (int64_t)got) {
                // A short write ends the copying with false; the part already written stays in the
                // file.
                complete = false;
                break;
            }
            position += got;
        }
    }
    file.close();
    return complete;
}

}  // namespace Network
}  // namespace Public
