#ifndef __TALIVERDE_S3IODEVICE_H__
#define __TALIVERDE_S3IODEVICE_H__

#include "PluginRefCounter.h"
#include "StoragePluginInterface.h"
#include "s3/S3Client.h"

#include "Base/File.h"
#include "Base/Function.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

class S3UploadManager;

// One archive file opened by the server. All data lives in a cache file in
// the cache folder: a file without a cache copy is downloaded whole before
// the constructor returns, and a written file is handed to the storage's
// upload queue when the device goes. Reads and writes never reach the store.
//
// size, seek, read and write are serialised by the device lock; the
// download runs under it too. The device lock is taken before the storage's.
class S3IODevice : public nx_spl::IODevice, public PluginRefCounter<S3IODevice> {
public:
    // The storage's side: (cache path, url, size in and out) -> open count.
    // Called with empty texts at creation to learn the open count and the
    // free space, and with the device's figures at destruction.
    typedef Public::Base::Function<int(const std::string& localPath, const std::string& url, uint64_t& size)>
        StorageCallback;

    // Largest file the device serves: offsets and lengths of the server's
    // interface are 32-bit counts.
    static constexpr uint64_t kMaxFileSize = 0xFFFFFFFFULL;
    // Bytes a ranged download asks for beyond its start (the range end is
    // inclusive, so each full request brings this plus one byte).
    static constexpr uint64_t kDownloadChunk = 2097152;

    // url: the archive path as the server gave it ("/..."), also the object
    // key. trustCopy false: an existing cache copy is not taken as the file
    // (its length does not match the index) and the object is fetched
    // again over it; when it cannot be, the device is not complete().
    // Never fails; see usable() and complete().
    S3IODevice(const std::shared_ptr<S3Client>& client, const std::string& bucket, const std::string& url, int mode,
               const std::shared_ptr<S3UploadManager>& uploadManager, const StorageCallback& callback,
               bool trustCopy = true);
    ~S3IODevice() override;

    S3IODevice(const S3IODevice&) = delete;
    S3IODevice& operator=(const S3IODevice&) = delete;

    // ---- nxpl::PluginInterface ----
    void* queryInterface(const nxpl::NX_GUID& interfaceID) override;
    int addRef() override;
    int releaseRef() override;

    // ---- nx_spl::IODevice ----
    uint32_t write(const void* src, uint32_t size, int* ecode) override;
    uint32_t read(void* dst, uint32_t size, int* ecode) override;
    int getMode() const override;
    // The cache file's length as the file system reports it now (bytes a
    // write-only device still buffers are not counted).
    uint32_t size(int* ecode) override;
    // Up to the size, inclusive; past it: code 8 and 0.
    int seek(uint64_t position, int* ecode) override;

    // The cache path of the file.
    std::string localPath() const;
    // False when the file is beyond what the device serves (4 GiB or more);
    // the storage then refuses the open.
    bool usable() const;
    // False when the device holds no whole copy of the file: a download
    // stopped part-way, or a copy not trusted could not be fetched again.
    // Reads serve the bytes there are, writes are refused and nothing is
    // uploaded; the storage's open hands such a device to no one.
    bool complete() const;

private:
    void initLocalFile();
    // Syncs the written copy and hands it to the upload queue with its
    // length.
    void queueUpload();
    // Downloads the object of length total into a temporary file and moves
    // it to the cache path once it is whole. Device lock held.
    void downloadObject(uint64_t total);
    // Opens the file if needed and positions it; false with nothing open.
    bool openAt(uint32_t flags);

    const int mode;
    const bool trustCopy;
    const std::string url;
    const std::string bucket;
    mutable std::mutex mutex;
    std::shared_ptr<Public::Base::File> file;
    const std::string cachePath;
    // Where the bytes are: the cache path, or the temporary file of a
    // download that stopped part-way (removed when the device goes).
    std::string dataPath;
    uint64_t fileSize = 0;
    uint64_t position = 0;
    int32_t operCount = 0;
    uint64_t readBytes = 0;
    uint64_t writeBytes = 0;
    bool incomplete = false;
    bool tooLarge = false;
    std::shared_ptr<S3Client> client;
    std::shared_ptr<S3UploadManager> uploadManager;
    StorageCallback callback;
};

#endif
