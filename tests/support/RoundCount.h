#pragma once
// The rounds of a racing case: a long run asks for more through the
// environment (tools/disconnect-rounds.sh), the suite runs the program's own.

#include <cstdlib>

namespace TestSupport {

// variable's count when it is set to a positive number, else fallback.
inline int roundCount(const char* variable, int fallback)
{
    const char* text = std::getenv(variable);
    const int rounds = text != nullptr ? std::atoi(text) : 0;
    return rounds > 0 ? rounds : fallback;
}

}  // namespace TestSupport
