// ctest-labels: threaded
// Parsing and writing on several threads at once: parsed values share
// prebuilt scalars across threads, and misses answer from per-thread slots.
#include "Base/JsonValue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using Public::Base::emptyValue;
using Public::Base::JsonValue;
using Public::Base::SharedBuffer;

TEST(JsonThreads, ConcurrentParsesAndWrites)
{
    const std::string text = "{\"a\":[0,1,2,true,false,null,7,1023,1024,-1],\"b\":{\"c\":\"x\",\"d\":2.5}}";
    JsonValue shared;
    ASSERT_FALSE(shared.read(SharedBuffer(text)));
    const std::string expected = shared.toStyledString(JsonValue::WriteStyle_Fast).toStdString();

    std::atomic<int> failures(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                JsonValue v;
                if (v.read(SharedBuffer(text))) ++failures;
                if (v.toStyledString(JsonValue::WriteStyle_Fast).toStdString() != expected) ++failures;
                // Reading one document from every thread is fine, also through
                // the non-const accessors while the members exist.
                const JsonValue& view = shared;
                if (view["a"][t % 10].toStyledString(1).toStdString().empty()) ++failures;
                if (shared["b"]["c"]->toString() != "x") ++failures;
                if (shared["a"][1]->toInt() != 1) ++failures;
                // Writes into misses stay on this thread and never reach emptyValue.
                JsonValue s("text");
                s["miss"]["deep"] = i;
                if (!s["other"].isNull() || !emptyValue.isNull()) ++failures;
            }
        });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
}
