// INI text: whatever is read is written so that reading it again gives the
// same table, and writing that gives the same text.
#include "Base/IniFile.h"
#include "FuzzCheck.h"

using namespace Public::Base;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    IniFile first;
    first.loadMem(SharedBuffer(fuzzText(data, size)));
    const SharedBuffer written = first.saveMem();
    const std::string text(written.buf() != nullptr ? written.buf() : "", written.size());

    IniFile second;
    second.loadMem(written);
    const SharedBuffer again = second.saveMem();
    FUZZ_CHECK(std::string(again.buf() != nullptr ? again.buf() : "", again.size()) == text,
               "written text read back and written again differs:\n" + text);
    return 0;
}
