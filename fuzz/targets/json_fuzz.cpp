// JSON reader and writers: a document read is written by each writer so
// that reading the text back gives an equal value, and writing that gives
// the same text again (with comments kept: the same values).
#include "Base/JsonFastWriter.h"
#include "Base/JsonReader.h"
#include "Base/JsonStyleWriter.h"
#include "Base/JsonValue.h"
#include "FuzzCheck.h"

using namespace Public::Base;

namespace {

JsonValue readBack(const std::string& text, bool collectComments)
{
    JsonReader reader;
    JsonValue value;
    FUZZ_CHECK(reader.parse(text.data(), text.data() + text.size(), value, collectComments),
               "written text does not read back:\n" + text + "\n" + reader.getFormatedErrorMessages());
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* text = reinterpret_cast<const char*>(data);
    // The first byte picks whether comments are kept with the values.
    const bool collectComments = size > 0 && (data[0] & 1) != 0;
    JsonReader reader;
    JsonValue value;
    if (!reader.parse(text, text + size, value, collectComments)) return 0;

    const std::string fast = JsonFastWriter(value, false).str();
    const JsonValue fromFast = readBack(fast, false);
    FUZZ_CHECK(JsonFastWriter(fromFast, false).str() == fast, "compact text is not stable:\n" + fast);
    FUZZ_CHECK(JsonFastWriter(value, true).str().size() >= fast.size(), "blank after colon lost");

    const std::string styled = JsonStyleWriter(value).str();
    const JsonValue fromStyled = readBack(styled, collectComments);
    FUZZ_CHECK(JsonFastWriter(fromStyled, false).str() == fast, "styled text reads back as another value:\n" + styled);
    // With comments only the values must stay: comments may move between
    // their places (before a value, after it on its line) from round to round.
    if (!collectComments) {
        FUZZ_CHECK(JsonStyleWriter(fromStyled).str() == styled, "styled text is not stable:\n" + styled);
    }
    return 0;
}
