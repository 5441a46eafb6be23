// ctest-labels: threaded
// ctest-timeout: 120
// Bodies used from two threads at once, as the owner and the engine do.
#include "TestSupport.h"

#include "Socket/HTTPHeader.h"
#include "Socket/ReadContent.h"
#include "Socket/WriteContent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

using Public::Base::SharedBuffer;
using Public::Network::HTTPCacheType;
using Public::Network::HTTPCacheType_File;
using Public::Network::HTTPCacheType_Mem;
using Public::Network::HTTPHeader;
using Public::Network::ReadContent;
using Public::Network::WriteContent;

// The owner writes (plain or chunked) while the engine pops: every byte
// comes out once, in order.
TEST(BodyThreads, WrittenWhilePopped)
{
    // 1048576 bytes written in steps of 1000 give 1048 full pieces and a last one of 576, so a
    // short final write is covered too.
    const std::string data = TestSupport::randomBytes(1 << 20, 31);
    for (HTTPCacheType type : {HTTPCacheType_Mem, HTTPCacheType_File}) {
        for (bool chunked : {false, true}) {
            SCOPED_TRACE(std::to_string(type) + (chunked ? " chunked" : " plain"));
            auto header = std::make_shared<HTTPHeader>();
            WriteContent body(header, nullptr, type);
            std::atomic<bool> done{false};
            std::thread owner([&] {
                for (size_t at = 0; at < data.size(); at += 1000) {
                    size_t n = std::min<size_t>(1000, data.size() - at);
                    if (chunked) {
                        body.writeChunk(data.data() + at, (unsigned int)n);
                    } else {
                        body.write(data.data() + at, (unsigned int)n);
                    }
                }
                // The closing chunk is what lets the reader below report the body as finished.
                if (chunked) body.writeChunkEnd();
                done = true;
            });
            std::string wire;
            for (;;) {
                // Read before the pop, not after it: when done was already set and the pop then
                // finds nothing, no more bytes can come. Checked after an empty pop, it could hide
                // bytes written between the two and end the loop too early.
                const bool last = done;
                SharedBuffer piece = body.pop();
                if (piece.size() > 0) {
                    wire += piece.toStdString();
                } else if (last) {
                    break;
                } else {
                    std::this_thread::yield();
                }
            }
            owner.join();
            if (!chunked) {
                EXPECT_TRUE(wire == data);
                continue;
            }
            // Chunked output carries size lines between the data, so it cannot be compared
            // directly; it is decoded first, and the reader must use up the whole of it.
            ReadContent reader(header, nullptr, HTTPCacheType_Mem);
            bool finished = false;
            EXPECT_EQ(wire.size(), reader.append(wire.data(), (unsigned int)wire.size(), finished));
            EXPECT_TRUE(finished);
            EXPECT_TRUE(reader.read().toStdString() == data);
        }
    }
}

// The owner sets the data callback while decoded bytes arrive: each byte
// goes to the store or to the callback, none lost, none twice.
TEST(BodyThreads, DataCallbackSetWhileBytesArrive)
{
    std::string wire;
    std::string data;
    for (int i = 0; i < 2000; ++i) {
        // Lengths run from 100 to 149, so the chunk borders keep shifting against the fixed steps
        // in which the wire is offered. A chunk of 100 bytes gets the size line "64".
        const std::string chunk = TestSupport::randomBytes(100 + i % 50, i);
        char line[16];
        snprintf(line, sizeof(line), "%zx\r\n", chunk.size());
        wire += line + chunk + "\r\n";
        data += chunk;
    }
    wire += "0\r\n\r\n";
    auto header = std::make_shared<HTTPHeader>();
    header->push("Transfer-Encoding", "chunked");
    ReadContent body(header, nullptr, HTTPCacheType_Mem);
    std::mutex mutex;
    std::string viaCallback;
    std::thread owner([&] {
        // The short pause lets some bytes arrive before the callback is set, so that both the
        // store and the callback are likely to get a share.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        body.setDataCallback([&](const char* bytes, unsigned int len) {
            std::lock_guard<std::mutex> lock(mutex);
            viaCallback.append(bytes, len);
        });
    });
    int finishes = 0;
    for (size_t at = 0; at < wire.size();) {
        bool finished = false;
        size_t n = std::min<size_t>(777, wire.size() - at);
        unsigned int used = body.append(wire.data() + at, (unsigned int)n, finished);
        if (finished) ++finishes;
        if (used == 0) {
            // A size line cut by this step: offer more at once.
            n = std::min<size_t>(n + 777, wire.size() - at);
            used = body.append(wire.data() + at, (unsigned int)n, finished);
            if (finished) ++finishes;
        }
        // Without this exit a body that takes nothing would keep the loop at the same position for
        // ever.
        if (used == 0) {
            ADD_FAILURE() << "stuck at " << at;
            break;
        }
        // Moves on by the bytes used, not by those offered; the rest is offered again in the next
        // step.
        at += used;
    }
    owner.join();
    EXPECT_EQ(1, finishes);
    std::lock_guard<std::mutex> lock(mutex);
    // The store holds what came before the callback was set, so its bytes go first. A lost,
    // doubled or misplaced byte breaks the equality.
    EXPECT_TRUE(body.read().toStdString() + viaCallback == data);
}

// The owner reads a memory body while its first bytes arrive (its store is
// made then): every byte comes out once, in order.
TEST(BodyThreads, MemoryBodyReadWhileItsFirstBytesArrive)
{
    const std::string data = TestSupport::randomBytes(4000, 7);
    // Each body makes its store only once, so many new bodies are needed to hit that moment.
    for (int round = 0; round < 200; ++round) {
        ReadContent body(std::make_shared<HTTPHeader>(), nullptr, HTTPCacheType_Mem);
        std::atomic<bool> done{false};
        std::string popped;
        std::thread owner([&] {
            while (!done) {
                if (body.size() > 0) popped += body.pop().toStdString();
            }
        });
        for (size_t at = 0; at < data.size(); at += 1000) {
            bool finished = false;
            ASSERT_EQ(1000u, body.append(data.data() + at, 1000, finished));
        }
        // Ends the owner's loop; the join would wait for ever without it.
        done = true;
        owner.join();
        // The owner may stop with bytes still in the store. They are newer than those it popped,
        // so they go behind them.
        popped += body.read().toStdString();
        ASSERT_TRUE(popped == data) << "round " << round;
    }
}
