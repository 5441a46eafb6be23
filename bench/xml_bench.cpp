// XML parsing against RapidXML alone (the parser XML uses underneath), on the
// same text with the same flags. The difference is the price of building the
// XML element tree (names, attributes and text copied into Value objects).
#include "Base/XML.h"

#include <benchmark/benchmark.h>
#include <rapidxml/rapidxml.hpp>

#include <cstring>
#include <memory>
#include <string>

using Public::Base::CharsetEncoding_GBK;
using Public::Base::CharsetEncoding_UTF8;
using Public::Base::SharedBuffer;
using Public::Base::XML;

namespace {

// Each item adds six elements (c:item, name, tags, two tag, note), so with the root 10 items make
// 61 elements and 5000 make 30001. The text is pure ASCII.
std::string makeDocument(int items)
{
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<catalog xmlns:c=\"urn:c\">\n";
    for (int i = 0; i < items; ++i) {
        const std::string n = std::to_string(i);
        text += "  <c:item id=\"" + n + "\" sku=\"SKU-" + n + "\" price=\"" + n + ".50\">\n";
        text += "    <name>Item number " + n + " &amp; more</name>\n";
        text += "    <tags><tag>a</tag><tag>b</tag></tags>\n";
        text += "    <note/>\n  </c:item>\n";
    }
    text += "</catalog>\n";
    return text;
}

// With these two flags RapidXML writes nothing into the source text: names and values are pointer
// and length pairs, and &amp; stays as written.
const int kFlags = rapidxml::parse_no_string_terminators | rapidxml::parse_no_entity_translation;

void RapidXmlAlone(benchmark::State& state)
{
    const std::string text = makeDocument(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        // parse() needs a mutable, NUL-terminated buffer, hence the extra byte. The nodes point
        // into this copy, so it is declared before doc and freed after it. Copying is part of the
        // measured time.
        std::unique_ptr<char[]> copy(new char[text.size() + 1]);
        memcpy(copy.get(), text.c_str(), text.size() + 1);
        std::unique_ptr<rapidxml::xml_document<char> > doc(new rapidxml::xml_document<char>());
        doc->parse<kFlags>(copy.get());
        benchmark::DoNotOptimize(doc->first_node());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void XmlParseBuffer(benchmark::State& state)
{
    const SharedBuffer text(makeDocument(static_cast<int>(state.range(0))));
    // One XML object serves all passes, whereas RapidXmlAlone makes a new document in each.
    XML doc;
    for (auto _ : state) {
        benchmark::DoNotOptimize(doc.parseBuffer(text, CharsetEncoding_UTF8));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void XmlParseBufferGbk(benchmark::State& state)
{
    const SharedBuffer text(makeDocument(static_cast<int>(state.range(0))));
    XML doc;
    for (auto _ : state) {
        // Same bytes as in XmlParseBuffer, only with GBK passed as the charset; ASCII reads alike
        // in both, though the declaration inside the text still says UTF-8.
        benchmark::DoNotOptimize(doc.parseBuffer(text, CharsetEncoding_GBK));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void XmlToString(benchmark::State& state)
{
    XML doc;
    // Parsed once, outside the timed loop, so that only toString() is measured.
    doc.parseBuffer(makeDocument(static_cast<int>(state.range(0))));
    size_t bytes = 0;
    for (auto _ : state) {
        const std::string out = doc.toString();
        // Throughput here counts the text written, not the text parsed, as the two may differ in
        // length.
        bytes += out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

}  // namespace

// The argument is the item count that state.range(0) passes to makeDocument().
BENCHMARK(RapidXmlAlone)->Arg(10)->Arg(5000);
BENCHMARK(XmlParseBuffer)->Arg(10)->Arg(5000);
BENCHMARK(XmlParseBufferGbk)->Arg(10)->Arg(5000);
BENCHMARK(XmlToString)->Arg(10)->Arg(5000);
