#ifndef __QKBASE_CPU_H__
#define __QKBASE_CPU_H__

#include "Base/Defs.h"

namespace Public {
namespace Base {

// Processor facts.
class BASE_API CPU {
public:
    CPU() {}
    ~CPU() {}

    // count: the processors online now. second is left unchanged. True.
    static bool getCpuCount(unsigned int& count, unsigned int& second);

    // Limits nothing; false.
    static bool limit(unsigned int value);
};

}  // namespace Base
}  // namespace Public

#endif
