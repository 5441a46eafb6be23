// The head work of one keep-alive exchange, alone: a request head parsed out
// of its bytes, the field look-ups an engine and a server make on it, and
// the answer head made and written as text. "Wrk" is the request wrk sends,
// "Browser" one with the fields a browser or curl sends.
#include "Socket/HTTPBuilder.h"
#include "Socket/HTTPHeader.h"
#include "Socket/HTTPParser.h"

#include "Base/StringEx.h"
#include "Base/Value.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>

using namespace Public::Network;
using Public::Base::StringEx;
using Public::Base::Value;

namespace {

const std::string kWrkRequest = "GET /hello HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n";

const std::string kBrowserRequest =
    "GET /archive/camera-12/2026-12-15/segment-0042.mp4?start=1765800000&length=60 HTTP/1.1\r\n"
    "Host: vms.example.net:8080\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
    "Accept-Language: en-US,en;q=0.5\r\n"
    "Accept-Encoding: gzip, deflate\r\n"
    "Connection: keep-alive\r\n"
    "Cookie: session=0123456789abcdef0123456789abcdef\r\n"
    "Cache-Control: max-age=0\r\n"
    "\r\n";

std::shared_ptr<HTTPHeader> parseHead(HTTPParser& parser, const std::string& text)
{
    uint32_t used = 0;
    std::shared_ptr<HTTPHeader> head = parser.parse(text.data(), (uint32_t)text.size(), used);
    if (!head) abort();
    return head;
}

// The look-ups of the body-length and keep-alive rules: each framing field
// by name, the method, the version.
bool lookUps(const HTTPHeader& head)
{
    const HeaderInfo* length = head.headers.field("Content-Length", 14);
    const HeaderInfo* coding = head.headers.field("Transfer-Encoding", 17);
    const HeaderInfo* connection = head.headers.field("Connection", 10);
    bool close = connection != nullptr && !connection->values.empty() &&
                 StringEx::iequals(connection->values.front().toString(), "close");
    return length == nullptr && coding == nullptr && !close && StringEx::iequals(head.method, "GET") &&
           !StringEx::iequals(head.method, "HEAD") && head.version == "1.1";
}

// The answer: a 200 with its length and "Connection", written into text
// whose room is kept from answer to answer.
void buildAnswer(std::string& text)
{
    HTTPHeader answer;
    answer.add("Content-Length", Value(5u));
    answer.add("Connection", Value("keep-alive"));
    text.clear();
    HTTPBuilder::build(false, answer, text);
}

void exchange(benchmark::State& state, const std::string& request)
{
    HTTPParser parser(true);
    std::string text;
    for (auto _ : state) {
        std::shared_ptr<HTTPHeader> head = parseHead(parser, request);
        benchmark::DoNotOptimize(lookUps(*head));
        buildAnswer(text);
        benchmark::DoNotOptimize(text.data());
    }
}

void BM_Exchange_Wrk(benchmark::State& state) { exchange(state, kWrkRequest); }
BENCHMARK(BM_Exchange_Wrk);

void BM_Exchange_Browser(benchmark::State& state) { exchange(state, kBrowserRequest); }
BENCHMARK(BM_Exchange_Browser);

void parseOnly(benchmark::State& state, const std::string& request)
{
    HTTPParser parser(true);
    for (auto _ : state) benchmark::DoNotOptimize(parseHead(parser, request).get());
}

void BM_Parse_Wrk(benchmark::State& state) { parseOnly(state, kWrkRequest); }
BENCHMARK(BM_Parse_Wrk);

void BM_Parse_Browser(benchmark::State& state) { parseOnly(state, kBrowserRequest); }
BENCHMARK(BM_Parse_Browser);

void BM_BuildAnswer(benchmark::State& state)
{
    std::string text;
    for (auto _ : state) {
        buildAnswer(text);
        benchmark::DoNotOptimize(text.data());
    }
}
BENCHMARK(BM_BuildAnswer);

// Case-insensitive compares of field names as a look-up makes them: equal
// length, equal but for case.
void BM_FieldNameCompare(benchmark::State& state)
{
    const std::string name = "content-length";
    for (auto _ : state) {
        benchmark::DoNotOptimize(StringEx::iequals(name, "Content-Length", 14));
        benchmark::DoNotOptimize(StringEx::memcasecmp(name, "Content-Type"));
    }
}
BENCHMARK(BM_FieldNameCompare);

}  // namespace
