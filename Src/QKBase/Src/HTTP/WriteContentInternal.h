#ifndef __QKBASE_HTTP_WRITECONTENTINTERNAL_H__
#define __QKBASE_HTTP_WRITECONTENTINTERNAL_H__

#include "Socket/ChunkData.h"
#include "Socket/HTTPCache.h"
#include "Socket/HTTPHeader.h"
#include "Socket/WriteContent.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

namespace Public {
namespace Network {

struct WriteContent::WriteContentInternal {
    explicit WriteContentInternal(ExchangeArena* owner) : arena(owner) {}

    // The block the record is placed in; null: the heap.
    ExchangeArena* const arena;
    std::shared_ptr<HTTPHeader> header;
    WriteContenNotify* notify = nullptr;
    // writeFromFile may swap it while the engine pops: taken under storeMutex.
    // A memory store is made at the first bytes stored, so a body its owner
    // sends whole, or that stays empty, costs none.
    std::shared_ptr<HTTPCache> store;
    bool memoryStore = false;
    // Bytes or a file were given: later bytes are never offered whole.
    std::atomic<bool> given{false};
    std::shared_ptr<ChunkData> encoder;
    // Chunks are stored without their framing (see ChunksGoPlain).
    bool plainChunks = false;
    std::mutex storeMutex;
    // A write was refused: what is sent lacks those bytes.
    std::atomic<bool> storeRefused{false};
    // A form part was refused: the form lacks it.
    std::atomic<bool> partRefused{false};
    // Boundary of the form being written; "" when no form is open.
    std::string formBoundary;

    virtual ~WriteContentInternal() {}

    void setUp(const std::shared_ptr<HTTPHeader>& head, WriteContenNotify* owner, HTTPCacheType type);

    // Null while a memory store holds nothing yet.
    std::shared_ptr<HTTPCache> currentStore()
    {
        std::lock_guard<std::mutex> lock(storeMutex);
        return store;
    }

    std::shared_ptr<HTTPCache> writableStore();

    // Offers the first bytes of a memory body whole to the owner; else
    // stores all of data, then WriteNotify; a refused write stops it without
    // notification. The encoder's write callback.
    unsigned int write(const char* data, unsigned int len);

    // Content-Type, ETag and Last-Modified of the file served.
    virtual void setWriteFileName(const std::string& path);

    // Form text of one part (see WriteContent::writeFormData). A refused
    // part (refused set) breaks the body and gives only the form's closing
    // line when it was the last one.
    std::string formPart(const std::string& name, const std::string& fileName, const std::string& contentType,
                         const std::string& data, bool last, bool& refused);
};

}  // namespace Network
}  // namespace Public

#endif
