// Digest, Base64 and CRC throughput against the libraries underneath:
// OpenSSL's EVP called directly, EVP_EncodeBlock/DecodeBlock and zlib.
#include "Base/Base64.h"
#include "Base/Crc.h"
#include "Base/Md5.h"
#include "Base/Sha1.h"
#include "Base/Sha64.h"
#include "Base/SharedBuffer.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <cstdio>
#include <random>
#include <string>
#include <unistd.h>

using namespace Public::Base;

namespace {

const std::string& block(size_t n)
{
    // One buffer serves every in-memory benchmark and is refilled when the size changes. A
    // reference from an earlier call then sees the new contents, so don't hold one across a call
    // with another size.
    static std::string data;
    if (data.size() != n) {
        // Reseeding on each refill gives a size the same bytes whenever it is requested, so a
        // digest and its baseline hash identical input.
        std::mt19937 rng(1);
        data.resize(n);
        for (auto& c : data) c = static_cast<char>(rng());
    }
    return data;
}

void evpDigest(benchmark::State& state, const EVP_MD* md)
{
    const std::string& data = block(static_cast<size_t>(state.range(0)));
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    for (auto _ : state) {
        // The one-shot call sets up and finishes a digest in each iteration, so that fixed cost is
        // part of the baseline. It leaves raw bytes in out, with no hex conversion.
        EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

// ---- digests of memory ----

void BM_Md5(benchmark::State& state)
{
    const std::string& data = block(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        // A new object per iteration keeps each digest independent of the last; its construction
        // and the hex output are timed along with the hashing.
        Md5 md5;
        md5.update(data.data(), data.size());
        benchmark::DoNotOptimize(md5.hex());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
void BM_EvpMd5(benchmark::State& state) { evpDigest(state, EVP_md5()); }

void BM_Sha1(benchmark::State& state)
{
    const std::string& data = block(static_cast<size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(Sha1::hashMem(data.data(), data.size(), SHA_REPORT_HEX_SHORT));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
void BM_EvpSha1(benchmark::State& state) { evpDigest(state, EVP_sha1()); }

void BM_Sha256(benchmark::State& state)
{
    const std::string& data = block(static_cast<size_t>(state.range(0)));
    // Sha64 is the class measured against EVP_sha256 here, despite the number in its name.
    for (auto _ : state) benchmark::DoNotOptimize(Sha64::hashMem(data.data(), data.size(), SHA_REPORT_HEX_SHORT));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
void BM_EvpSha256(benchmark::State& state) { evpDigest(state, EVP_sha256()); }

// At 64 bytes the fixed cost per call weighs heavily; at 1 MiB the hashing loop dominates.
BENCHMARK(BM_Md5)->Arg(64)->Arg(1 << 20);
BENCHMARK(BM_EvpMd5)->Arg(64)->Arg(1 << 20);
BENCHMARK(BM_Sha1)->Arg(64)->Arg(1 << 20);
BENCHMARK(BM_EvpSha1)->Arg(64)->Arg(1 << 20);
BENCHMARK(BM_Sha256)->Arg(64)->Arg(1 << 20);
BENCHMARK(BM_EvpSha256)->Arg(64)->Arg(1 << 20);

// ---- digests of a cached file (streamed in 64 KiB blocks) ----

const std::string& benchFile()
{
    // The file is written on the first call and shared by the later ones, so the three file
    // benchmarks read the same data.
    static std::string path;
    if (path.empty()) {
        char name[] = "/tmp/digest_bench.XXXXXX";
        // mkstemp replaces the X characters in name itself, which is why name is a writable array
        // and is copied to path afterwards.
        int fd = mkstemp(name);
        const std::string& data = block(1 << 20);
        // 256 writes of 1 MiB make 256 MiB. The file benchmarks repeat this size in
        // SetBytesProcessed, so change them together.
        for (int i = 0; i < 256; ++i)
            if (write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) break;
        close(fd);
        path = name;
        // The handler is registered after path is constructed, so at exit it runs before path is
        // destroyed and can still read the name.
        std::atexit([] { unlink(path.c_str()); });
    }
    return path;
}

void BM_Sha256File(benchmark::State& state)
{
    // Fetched before the loop, so creating the file on first use is not timed.
    const std::string& path = benchFile();
    for (auto _ : state) benchmark::DoNotOptimize(Sha64::hashFile(path, SHA_REPORT_HEX_SHORT));
    state.SetBytesProcessed(int64_t(state.iterations()) * 256 * (1 << 20));
}

void BM_Md5File(benchmark::State& state)
{
    const std::string& path = benchFile();
    for (auto _ : state) benchmark::DoNotOptimize(Md5::md5HexFile(path));
    state.SetBytesProcessed(int64_t(state.iterations()) * 256 * (1 << 20));
}

// Baseline: read(2) of 64 KiB blocks straight into EVP.
void BM_EvpSha256File(benchmark::State& state)
{
    const std::string& path = benchFile();
    // The 64 KiB buffer is allocated once, outside the timed loop.
    std::string buf(1 << 16, '\0');
    for (auto _ : state) {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
        // Reopening in each iteration starts the read at the beginning of the file again.
        FILE* f = std::fopen(path.c_str(), "rb");
        // fread returns 0 at the end, which stops the loop; a full pass over 256 MiB takes 4096
        // blocks. Passing got rather than the buffer size keeps stale bytes out of the digest if a
        // block is short.
        size_t got;
        while ((got = std::fread(&buf[0], 1, buf.size(), f)) > 0) EVP_DigestUpdate(ctx, buf.data(), got);
        std::fclose(f);
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        EVP_DigestFinal_ex(ctx, out, &n);
        EVP_MD_CTX_free(ctx);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * 256 * (1 << 20));
}

// Each iteration digests the whole file, hence milliseconds as the unit.
BENCHMARK(BM_Md5File)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha256File)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EvpSha256File)->Unit(benchmark::kMillisecond);

// ---- Base64 ----

void BM_Base64Encode(benchmark::State& state)
{
    const std::string& data = block(static_cast<size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(Base64::encode(data));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

void BM_EvpEncodeBlock(benchmark::State& state)
{
    const std::string& data = block(static_cast<size_t>(state.range(0)));
    std::string out;
    for (auto _ : state) {
        // Same work as ours: a fresh result string each time.
        out.assign((data.size() + 2) / 3 * 4 + 1, '\0');
        // EVP_EncodeBlock ends its output with a NUL, so the buffer has one byte more than the
        // text: 60 input bytes give 80 characters and need 81. Zero-filling that buffer is timed
        // as well.
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]), reinterpret_cast<const unsigned char*>(data.data()),
                        static_cast<int>(data.size()));
        benchmark::DoNotOptimize(out);
        out = std::string();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

void BM_Base64Decode(benchmark::State& state)
{
    // The text is encoded before timing starts. Both decoders count their rate in Base64
    // characters read, not in bytes produced.
    const std::string text = Base64::encode(block(static_cast<size_t>(state.range(0))));
    for (auto _ : state) benchmark::DoNotOptimize(Base64::decode(text));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

void BM_EvpDecodeBlock(benchmark::State& state)
{
    const std::string text = Base64::encode(block(static_cast<size_t>(state.range(0))));
    std::string out;
    for (auto _ : state) {
        // Four characters decode to three bytes, so 80 need 60. EVP_DecodeBlock also writes zero
        // bytes for padding, so room is needed for them: 1 MiB encodes to 1398104 characters,
        // which take 1048578 bytes here, two more than the original.
        out.assign(text.size() / 4 * 3, '\0');
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&out[0]), reinterpret_cast<const unsigned char*>(text.data()),
                        static_cast<int>(text.size()));
        benchmark::DoNotOptimize(out);
        out = std::string();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

// 60 divides by three and needs no padding, while 1 MiB leaves one byte over and ends in two
// padding characters.
BENCHMARK(BM_Base64Encode)->Arg(60)->Arg(1 << 20);
BENCHMARK(BM_EvpEncodeBlock)->Arg(60)->Arg(1 << 20);
BENCHMARK(BM_Base64Decode)->Arg(60)->Arg(1 << 20);
BENCHMARK(BM_EvpDecodeBlock)->Arg(60)->Arg(1 << 20);

// ---- CRC ----

void BM_Crc32(benchmark::State& state)
{
    const std::string& data = block(static_cast<size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(Crc::to32bit(data.data(), data.size()));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

void BM_ZlibCrc32(benchmark::State& state)
{
    const std::string& data = block(static_cast<size_t>(state.range(0)));
    // Zero is zlib's starting value for a new CRC-32, so each iteration computes a complete
    // checksum instead of continuing the previous one. The length fits uInt, as the largest size
    // registered is 1 MiB.
    for (auto _ : state)
        benchmark::DoNotOptimize(crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

void BM_Crc16(benchmark::State& state)
{
    const std::string& data = block(static_cast<size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(Crc::to16bit(data.data(), data.size()));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

BENCHMARK(BM_Crc32)->Arg(64)->Arg(1 << 20);
BENCHMARK(BM_ZlibCrc32)->Arg(64)->Arg(1 << 20);
// The 16-bit CRC has no library baseline here and is measured on the bulk size alone.
BENCHMARK(BM_Crc16)->Arg(1 << 20);

}  // namespace
