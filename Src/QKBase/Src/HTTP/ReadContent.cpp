#include "Socket/ReadContent.h"

#include "HTTPCacheWhole.h"

#include "Base/File.h"
#include "Base/PrintLog.h"
#include "Base/StringEx.h"
#include "Socket/ChunkData.h"
#include "Socket/HTTPCacheFile.h"
#include "Socket/HTTPCacheMem.h"
#include "Socket/HTTPHeader.h"
#include "Socket/ServerCacheFilePath.h"

#include <atomic>

using Public::Base::File;
using Public::Base::Function;
using Public::Base::SharedBuffer;
using Public::Base::StringEx;

namespace Public {
namespace Network {

namespace {

const unsigned int ReadToFileStep = 1024;

bool saysChunked(const std::shared_ptr<HTTPHeader>& header)
{
    if (!header) return false;
    std::string coding = header->header("Transfer-Encoding", 0).toString();
    return !coding.empty() && StringEx::strcasecmp(coding, "chunked") == 0;
}

}  // namespace

struct ReadContent::ReadContentInternal {
    std::shared_ptr<HTTPCache> store;
    std::string fileName;
    Function<void(const char*, unsigned int)> dataCallback;
    std::shared_ptr<ChunkData> decoder;
    WriteContenNotify* notify = nullptr;
    // The store refused bytes: the body cannot be complete.
    std::atomic<bool> storeRefused{false};

    // Decoded chunk data: to the data callback when set, else the store.
    unsigned int chunkReadCallback(const char* data, unsigned int len)
    {
        Function<void(const char*, unsigned int)> callback = dataCallback;
        if (callback) {
            callback(data, len);
        } else if (store) {
            if (!writeWhole(*store, data, len)) refused(len);
        }
        return len;
    }

    void refused(unsigned int len)
    {
        if (!storeRefused.exchange(true)) {
            logerror("HTTP body store %s refused %u bytes: the body is incomplete",
                     fileName.empty() ? std::string("in memory") : fileName, len);
        }
    }
};

ReadContent::ReadContent(const std::shared_ptr<HTTPHeader>& header, WriteContenNotify* notify, HTTPCacheType type,
                         const std::string& saveFile)
    : internal(new ReadContentInternal)
{
    internal->notify = notify;
    internal->fileName = saveFile;
    if (!saveFile.empty()) {
        internal->store = std::make_shared<HTTPCacheFile>(saveFile, false, false);
    } else if (type == HTTPCacheType_File) {
        internal->fileName = ServerCacheFilePath::instance()->cachefilename();
        internal->store = std::make_shared<HTTPCacheFile>(internal->fileName, true, false);
    } else if (type != HTTPCacheType_None) {
        internal->store = std::make_shared<HTTPCacheMem>();
    }
    // A chunked body decodes also without a store, so its end is seen.
    if (saysChunked(header)) {
        internal->decoder = std::make_shared<ChunkData>();
        internal->decoder->setReadCallback(
            ChunkData::Callback(&ReadContentInternal::chunkReadCallback, internal));
        if (notify != nullptr) notify->ReadReady();
    }
}

ReadContent::~ReadContent() { delete internal; }

unsigned int ReadContent::size() { return internal->store ? internal->store->totalsize() : 0; }

unsigned int ReadContent::append(const char* data, unsigned int len, bool& finished)
{
    if (internal->decoder) return internal->decoder->append(data, len, finished);
    if (!internal->store) return len;
    finished = false;
    if (len == 0) return 0;
    unsigned int taken = internal->store->write(data, len);
    if (taken == 0) internal->refused(len);
    return taken;
}

SharedBuffer ReadContent::pop() { return internal->store ? internal->store->pop() : SharedBuffer(); }

unsigned int ReadContent::read(unsigned int pos, char* buf, unsigned int len)
{
    return internal->store ? internal->store->read(pos, buf, len) : 0;
}

SharedBuffer ReadContent::read() { return internal->store ? readWhole(*internal->store) : SharedBuffer(); }

bool ReadContent::broken() { return internal->storeRefused || (internal->decoder && internal->decoder->broken()); }

std::string ReadContent::cacheFileName() const { return internal->fileName; }

void ReadContent::setDataCallback(const Function<void(const char*, unsigned int)>& callback)
{
    if (!internal->decoder) return;
    internal->dataCallback = callback;
    if (internal->notify != nullptr) internal->notify->ReadReady();
}

bool ReadContent::readToFile(const std::string& path) const
{
    File file;
    if (!file.open(path, File::OpenFlag_Write | File::OpenFlag_Create)) return false;
    bool complete = true;
    if (internal->store) {
        char step[ReadToFileStep];
        unsigned int position = 0;
        for (;;) {
            unsigned int got = internal->store->read(position, step, sizeof(step));
            if (got == 0) break;
            if (file.write(step, got) != (int64_t)got) {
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
