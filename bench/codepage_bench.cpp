// GBK (code page 936) conversion of StringEx against glibc's iconv(3).

#include "Base/CodePage.h"
#include "Base/StringEx.h"

#include <benchmark/benchmark.h>
#include <iconv.h>

#include <random>
#include <string>

using Public::Base::StringEx;

namespace {

// Mixed text: mostly ideographs with some ASCII runs, like a log line.
std::string makeGbkText(size_t bytes) {
    // A fixed seed makes equal sizes yield equal text, so the StringEx and iconv runs convert the
    // same bytes.
    std::mt19937 rng(7);
    std::string text;
    // The size is tested before each append, so the result can overshoot: at 78 of 80 bytes an
    // ASCII run gives 86.
    while (text.size() < bytes) {
        if (rng() % 4 == 0) {
            text += "abc 123 ";
            continue;
        }
        // Leads span 0xB0 to 0xD7 and trails 0xA1 to 0xFE.
        const int lead = 0xB0 + static_cast<int>(rng() % 0x28);  // level-1/2 ideographs
        const int trail = 0xA1 + static_cast<int>(rng() % 0x5E);
        // A zero entry counts as unmapped and is drawn again, because one such pair could make
        // iconv fail for the whole text.
        if (page_charset2uni[lead][trail] == 0) continue;
        text.push_back(static_cast<char>(lead));
        text.push_back(static_cast<char>(trail));
    }
    return text;
}

std::string iconvConvert(iconv_t cd, const std::string& in) {
    // The descriptor is reused across iterations, so its conversion state is reset first.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    // Two GBK bytes become at most three in UTF-8, so double plus 16 suffices: 80 bytes in, 176
    // reserved.
    std::string out(in.size() * 2 + 16, '\0');
    char* src = const_cast<char*>(in.data());
    size_t srcLeft = in.size();
    char* dst = &out[0];
    size_t dstLeft = out.size();
    // On an error the partial output is dropped and the result is empty.
    if (iconv(cd, &src, &srcLeft, &dst, &dstLeft) == static_cast<size_t>(-1)) return std::string();
    out.resize(out.size() - dstLeft);
    return out;
}

void BM_GbkToUtf8_StringEx(benchmark::State& state) {
    const std::string gbk = makeGbkText(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(StringEx::ansi2utf8(gbk));
    state.SetBytesProcessed(state.iterations() * gbk.size());
}

void BM_GbkToUtf8_Iconv(benchmark::State& state) {
    const std::string gbk = makeGbkText(state.range(0));
    iconv_t cd = iconv_open("UTF-8", "CP936");
    for (auto _ : state) benchmark::DoNotOptimize(iconvConvert(cd, gbk));
    iconv_close(cd);
    state.SetBytesProcessed(state.iterations() * gbk.size());
}

void BM_Utf8ToGbk_StringEx(benchmark::State& state) {
    // StringEx prepares the UTF-8 input before timing starts, in the iconv counterpart too.
    const std::string utf8 = StringEx::ansi2utf8(makeGbkText(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(StringEx::utf82ansi(utf8));
    // The rate counts UTF-8 input bytes, so it is not directly comparable with the GBK-input
    // rates.
    state.SetBytesProcessed(state.iterations() * utf8.size());
}

void BM_Utf8ToGbk_Iconv(benchmark::State& state) {
    const std::string utf8 = StringEx::ansi2utf8(makeGbkText(state.range(0)));
    iconv_t cd = iconv_open("CP936", "UTF-8");
    for (auto _ : state) benchmark::DoNotOptimize(iconvConvert(cd, utf8));
    iconv_close(cd);
    state.SetBytesProcessed(state.iterations() * utf8.size());
}

}  // namespace

// 80 bytes: one console line; 64 KiB: a bulk payload.
BENCHMARK(BM_GbkToUtf8_StringEx)->Arg(80)->Arg(64 << 10);
BENCHMARK(BM_GbkToUtf8_Iconv)->Arg(80)->Arg(64 << 10);
BENCHMARK(BM_Utf8ToGbk_StringEx)->Arg(80)->Arg(64 << 10);
BENCHMARK(BM_Utf8ToGbk_Iconv)->Arg(80)->Arg(64 << 10);
