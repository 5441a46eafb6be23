// JSON parse and compact write throughput of JsonValue against jsoncpp and
// RapidJSON, on three generated documents of a few MB each: numbers, strings
// with escapes, and deep nesting. MB/s are counted on the source text for
// every library, so the figures compare directly.
#include "Base/JsonFastWriter.h"
#include "Base/JsonStyleWriter.h"
#include "Base/JsonValue.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>

#ifdef QK_BENCH_JSONCPP
#include <json/json.h>
#endif
#ifdef QK_BENCH_RAPIDJSON
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#endif

using Public::Base::JsonValue;

namespace {

// Builds three JSON texts in memory and times parsing and writing them with each library that is
// compiled in. The benchmark argument, 0 to 2, picks the text through document(), which generates
// all three on its first call. Each benchmark fetches its text, and for the write cases parses it,
// ahead of the timed loop, then calls label() to report throughput. A generator appends whole
// elements until the text reaches this size, 4194304 bytes, so a text ends slightly above it and
// is never cut inside an element.
const size_t kTargetSize = 4 << 20;

// Rows of ints and doubles, as a telemetry export would hold them.
std::string numbersDocument()
{
    // The fixed seed gives the same text on every run, so results of separate runs can be
    // compared.
    std::mt19937_64 rng(1);
    std::string s = "[";
    char buf[64];
    while (s.size() < kTargetSize) {
        // The opening bracket alone makes the size 1, so only the first row goes without a comma.
        if (s.size() > 1) s += ',';
        s += '[';
        for (int i = 0; i < 16; ++i) {
            if (i > 0) s += ',';
            // Each row holds four values of each kind: ints from -1000000 to 999999, ints from 0
            // to 99, decimals with trailing zeros (12345678 becomes 12345.678000), and doubles of
            // up to 15 significant digits (123456789 becomes 12.3456789). In the last kind a tiny
            // value takes exponent form, as 5 becomes 5e-07.
            switch (i % 4) {
                case 0: std::snprintf(buf, sizeof(buf), "%d", static_cast<int>(rng() % 2000000) - 1000000); break;
                case 1: std::snprintf(buf, sizeof(buf), "%u", static_cast<unsigned>(rng() % 100)); break;
                case 2: std::snprintf(buf, sizeof(buf), "%.6f", static_cast<double>(rng() % 100000000) / 1000.0); break;
                default: std::snprintf(buf, sizeof(buf), "%.15g", static_cast<double>(rng() % 1000000007) * 1e-7); break;
            }
            s += buf;
        }
        s += ']';
    }
    return s + "]";
}

// Objects of paths and messages full of escapes and non-ASCII text.
std::string stringsDocument()
{
    std::mt19937_64 rng(2);
    // The doubled backslashes leave JSON escapes in the text for the parser to decode, while the
    // \x bytes are raw UTF-8. Every piece holds its escapes complete, the surrogate pair included,
    // so pieces can be joined in any order and stay valid JSON. The picks below use % 12, which
    // must match the number of pieces.
    const char* const pieces[] = {
        "recording", "\\\"quoted\\\"", "line\\nbreak", "tab\\tstop", "back\\\\slash", "caf\\u00e9",
        "\xE6\x91\x84\xE5\x83\x8F\xE5\xA4\xB4", "smile\\ud83d\\ude00", "a\\/b", "\xC3\xA9t\xC3\xA9", "ctl\\u0001",
        "plain text of some length",
    };
    std::string s = "[";
    while (s.size() < kTargetSize) {
        if (s.size() > 1) s += ',';
        s += "{\"bucket\":\"archive\",\"cloudPath\":\"";
        for (int i = 0; i < 4; ++i) s += pieces[rng() % 12], s += '/';
        s += "\",\"localPath\":\"/cache/";
        for (int i = 0; i < 3; ++i) s += pieces[rng() % 12], s += '_';
        s += "\",\"note\":\"";
        for (int i = 0; i < 8; ++i) s += pieces[rng() % 12], s += ' ';
        s += "\"}";
    }
    return s + "]";
}

// Chains of objects and arrays 200 levels deep.
std::string deepDocument()
{
    std::mt19937_64 rng(3);
    std::string s = "[";
    while (s.size() < kTargetSize) {
        if (s.size() > 1) s += ',';
        // Collects the closing bracket of each level in opening order. An object followed by an
        // array gives "}]", which is appended backwards after the null:
        // {"id":0,"next":[true,null]}.
        std::string close;
        for (int depth = 0; depth < 200; ++depth) {
            if (rng() % 2) {
                s += "{\"id\":" + std::to_string(depth) + ",\"next\":";
                close += '}';
            } else {
                s += "[true,";
                close += ']';
            }
        }
        s += "null";
        s.append(close.rbegin(), close.rend());
    }
    return s + "]";
}

const std::string& document(int which)
{
    // Built once and kept until the program ends, so the returned reference stays valid. The first
    // call is slow and belongs outside a timed loop.
    static const std::string docs[3] = {numbersDocument(), stringsDocument(), deepDocument()};
    return docs[which];
}

// Same order as the array in document(); both are indexed by the benchmark argument.
const char* const kNames[3] = {"numbers", "strings", "deep"};

// Must run after the timed loop, when iterations() holds the final count. The size is shown in
// whole KiB, so 4194304 bytes reads as 4096 KiB.
void label(benchmark::State& state, int which)
{
    const std::string& doc = document(which);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
    state.SetLabel(std::string(kNames[which]) + " " + std::to_string(doc.size() >> 10) + " KiB");
}

void QK_Parse(benchmark::State& state)
{
    const int which = static_cast<int>(state.range(0));
    const std::string& doc = document(which);
    for (auto _ : state) {
        // A new root for each pass, so freeing the parsed tree is part of the measured time.
        JsonValue root;
        // A result that tests true means failure here, the opposite of the jsoncpp reader below.
        if (root.read(doc.data(), doc.size())) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(root);
    }
    label(state, which);
}

void QK_WriteCompact(benchmark::State& state)
{
    const int which = static_cast<int>(state.range(0));
    JsonValue root;
    root.read(document(which).data(), document(which).size());
    for (auto _ : state) {
        // The writer is created and destroyed in every pass, so its own setup and the release of
        // its output are timed too.
        Public::Base::JsonFastWriter writer(root, false);
        benchmark::DoNotOptimize(writer.str().data());
    }
    label(state, which);
}

// What the plug-ins call: the writer plus the copy into a SharedBuffer.
void QK_ToStyledStringCompact(benchmark::State& state)
{
    const int which = static_cast<int>(state.range(0));
    JsonValue root;
    root.read(document(which).data(), document(which).size());
    for (auto _ : state) {
        // Set against QK_WriteCompact on the same document, the difference shows what the extra
        // copy costs.
        Public::Base::SharedBuffer text = root.toStyledString(JsonValue::WriteStyle_Fast);
        benchmark::DoNotOptimize(text.buf());
    }
    label(state, which);
}

void QK_WriteStyled(benchmark::State& state)
{
    const int which = static_cast<int>(state.range(0));
    JsonValue root;
    root.read(document(which).data(), document(which).size());
    for (auto _ : state) {
        Public::Base::JsonStyleWriter writer(root);
        benchmark::DoNotOptimize(writer.str().data());
    }
    label(state, which);
}

// DenseRange(0, 2) runs each benchmark once per document. A fourth document needs an entry in both
// arrays above as well as a wider range.
BENCHMARK(QK_Parse)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(QK_WriteCompact)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(QK_ToStyledStringCompact)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(QK_WriteStyled)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

#ifdef QK_BENCH_JSONCPP
void JsonCpp_Parse(benchmark::State& state)
{
    const int which = static_cast<int>(state.range(0));
    const std::string& doc = document(which);
    Json::CharReaderBuilder builder;
    // Settings are read when newCharReader() is called, so they have to be made before it.
    builder["collectComments"] = false;
    // The caller owns the reader that the builder returns. One reader serves all passes, which
    // keeps its construction out of the timing.
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    for (auto _ : state) {
        Json::Value root;
        std::string errors;
        if (!reader->parse(doc.data(), doc.data() + doc.size(), &root, &errors)) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(root);
    }
    label(state, which);
}

void JsonCpp_WriteCompact(benchmark::State& state)
{
    const int which = static_cast<int>(state.range(0));
    const std::string& doc = document(which);
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    reader->parse(doc.data(), doc.data() + doc.size(), &root, &errors);
    Json::StreamWriterBuilder wbuilder;
    wbuilder["indentation"] = "";
    wbuilder["emitUTF8"] = true;
    for (auto _ : state) {
        // writeString() creates a new stream writer from the builder on each call, so that cost is
        // included.
        std::string text = Json::writeString(wbuilder, root);
        benchmark::DoNotOptimize(text.data());
    }
    label(state, which);
}

BENCHMARK(JsonCpp_Parse)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(JsonCpp_WriteCompact)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
#endif

#ifdef QK_BENCH_RAPIDJSON
void RapidJson_Parse(benchmark::State& state)
{
    const int which = static_cast<int>(state.range(0));
    const std::string& doc = document(which);
    for (auto _ : state) {
        // The document owns the allocator behind its values, so a new one per pass starts with no
        // memory left from the pass before and also times the release.
        rapidjson::Document root;
        // This overload leaves the source text unmodified, so the same text can be parsed again in
        // the next pass.
        root.Parse(doc.data(), doc.size());
        if (root.HasParseError()) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(root);
    }
    label(state, which);
}

void RapidJson_WriteCompact(benchmark::State& state)
{
    const int which = static_cast<int>(state.range(0));
    const std::string& doc = document(which);
    rapidjson::Document root;
    root.Parse(doc.data(), doc.size());
    for (auto _ : state) {
        rapidjson::StringBuffer buffer;
        // A Writer accepts one complete root value, so each pass needs a fresh one, or a Reset(),
        // along with an empty buffer.
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        root.Accept(writer);
        benchmark::DoNotOptimize(buffer.GetString());
    }
    label(state, which);
}

BENCHMARK(RapidJson_Parse)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(RapidJson_WriteCompact)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
#endif

}  // namespace
