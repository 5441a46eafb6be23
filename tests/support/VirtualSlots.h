#pragma once
// The slot of a virtual operation in its class's table, from a member
// pointer (Itanium C++ ABI: a virtual member pointer holds 1 + the slot's
// byte offset; a virtual destructor takes slots 0 and 1). Code built
// against an interface calls each operation through its slot, so an
// interface keeps its slots in order and adds new ones after them.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace TestSupport {

template <class Member>
long slotOf(Member member)
{
    static_assert(sizeof(Member) == 2 * sizeof(uintptr_t), "Itanium member function pointer");
    uintptr_t words[2];
    std::memcpy(words, &member, sizeof(words));
    EXPECT_EQ(words[0] % sizeof(void*), 1u) << "not virtual";
    EXPECT_EQ(words[1], 0u) << "this adjustment";
    return static_cast<long>((words[0] - 1) / sizeof(void*));
}

inline std::vector<long> consecutiveFrom(long first, size_t count)
{
    std::vector<long> slots;
    for (size_t i = 0; i < count; ++i) slots.push_back(first + static_cast<long>(i));
    return slots;
}

}  // namespace TestSupport
