/*
 * Tests loading a shared library at run time, looking up its symbols and deciding whether it is
 * unloaded with its owner. A small fixture library provides known functions and values, and the
 * system loader is asked directly whether a library is still mapped. The constructor flag decides
 * unloading, so tests that pass true leave the fixture unmapped for the later test that needs to
 * start that way. A short check of signature verification closes the file.
 */
#include "Base/DynamicLib.h"
#include "Base/File.h"
#include "Base/Signature.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>

using namespace Public::Base;

namespace {

// Built beside the tests from tests/fixtures/dynlib.cpp.
const char* const kLibrary = QK_TEST_DYNLIB;

typedef int (*AddFunction)(int, int);

bool stillLoaded(const char* path)
{
    // RTLD_NOLOAD returns a handle only if the library is already mapped, so asking does not load
    // it. A successful call adds a reference, which must be closed again or the library would stay
    // mapped because of the question.
    void* handle = ::dlopen(path, RTLD_LAZY | RTLD_NOLOAD);
    if (handle == nullptr) return false;
    ::dlclose(handle);
    return true;
}

TEST(DynamicLib, FindsSymbolsOfTheLoadedLibrary)
{
    DynamicLib lib(true);
    ASSERT_TRUE(lib.load(kLibrary));

    auto add = reinterpret_cast<AddFunction>(lib.getProcAddr("qk_fixture_add"));
    ASSERT_NE(add, nullptr);
    EXPECT_EQ(add(2, 3), 5);

    auto value = static_cast<int*>(lib.getProcAddr("qk_fixture_value"));
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(*value, 42);

    // The address is the loader's own answer for the symbol.
    void* handle = ::dlopen(kLibrary, RTLD_LAZY | RTLD_NOLOAD);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(lib.getProcAddr("qk_fixture_add"), ::dlsym(handle, "qk_fixture_add"));
    ::dlclose(handle);
}

TEST(DynamicLib, MissingSymbolsAndLibrariesFailCleanly)
{
    DynamicLib empty(true);
    // Looking up a name before any load gives null instead of searching the whole process.
    EXPECT_EQ(empty.getProcAddr("qk_fixture_add"), nullptr);
    EXPECT_EQ(empty.getProcAddr(nullptr), nullptr);

    DynamicLib lib(true);
    EXPECT_FALSE(lib.load("/nonexistent/libqk_missing.so"));
    EXPECT_FALSE(lib.load("libqk_missing_for_sure.so"));
    EXPECT_EQ(lib.getProcAddr("qk_fixture_add"), nullptr);
    // A file that is not a library fails too.
    EXPECT_FALSE(lib.load("/etc/hostname"));

    // After failures a valid library still loads.
    ASSERT_TRUE(lib.load(kLibrary));
    EXPECT_EQ(lib.getProcAddr("qk_fixture_missing"), nullptr);
    EXPECT_EQ(lib.getProcAddr(""), nullptr);
    EXPECT_EQ(lib.getProcAddr(nullptr), nullptr);
    EXPECT_NE(lib.getProcAddr("qk_fixture_name"), nullptr);
}

TEST(DynamicLib, SecondLoadFailsAndKeepsTheFirst)
{
    DynamicLib lib(true);
    ASSERT_TRUE(lib.load(kLibrary));
    // One object holds one library: a further load is refused for the same path and for a
    // different one, and the first library stays usable.
    EXPECT_FALSE(lib.load(kLibrary));
    EXPECT_FALSE(lib.load("libm.so.6"));
    auto name = reinterpret_cast<const char* (*)()>(lib.getProcAddr("qk_fixture_name"));
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name(), "qk_test_dynlib");
}

TEST(DynamicLib, BareNamesAreSearchedByTheLoader)
{
    DynamicLib lib(true);
    ASSERT_TRUE(lib.load("libm.so.6"));
    // dlsym-style lookups return an untyped address, so the cast must state the function's true
    // signature.
    auto cosine = reinterpret_cast<double (*)(double)>(lib.getProcAddr("cos"));
    ASSERT_NE(cosine, nullptr);
    EXPECT_DOUBLE_EQ(cosine(0.5), std::cos(0.5));
}

TEST(DynamicLib, UnloadsOnlyWhenAsked)
{
    // The test proves nothing if the library is already mapped, so this checks that earlier tests
    // have released it.
    ASSERT_FALSE(stillLoaded(kLibrary));

    AddFunction add = nullptr;
    {
        DynamicLib kept(false);
        ASSERT_TRUE(kept.load(kLibrary));
        // Kept beyond the block on purpose: calling it after the object is gone shows that the
        // code is still mapped.
        add = reinterpret_cast<AddFunction>(kept.getProcAddr("qk_fixture_add"));
        ASSERT_NE(add, nullptr);
    }
    // Still mapped: the address taken earlier works.
    EXPECT_TRUE(stillLoaded(kLibrary));
    EXPECT_EQ(add(20, 22), 42);
}

TEST(DynamicLib, UnloadsOnDestructionWhenAsked)
{
    // A library of its own, so the kept one above cannot interfere: a copy
    // under another name is another library to the loader.
    std::string copy = std::string(::testing::TempDir()) + "qk_dynlib_copy_" + std::to_string(::getpid()) + ".so";
    // The process id in the name keeps parallel test runs from sharing the copy.
    ASSERT_TRUE(File::copy(kLibrary, copy));
    {
        DynamicLib lib(true);
        ASSERT_TRUE(lib.load(copy));
        EXPECT_TRUE(stillLoaded(copy.c_str()));
    }
    // The object held the last reference to the copy, so its destructor must have unmapped it.
    EXPECT_FALSE(stillLoaded(copy.c_str()));
    File::remove(copy);
}

TEST(Signature, VerifyAlwaysFails)
{
    // Verification is expected to refuse both empty and non-empty arguments.
    EXPECT_FALSE(Signature::Verify(L"", L"", L""));
    EXPECT_FALSE(Signature::Verify(L"a", L"b", L"c"));
}

}  // namespace
