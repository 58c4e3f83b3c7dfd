// This file contains the fuzz target of the tree's text layer
// (TextLayer/Utf.h): the input is read as UTF-8 and as UTF-16 units, and the
// strict, lenient and repairing conversions must agree with each other.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <TextLayer/Utf.h>

namespace {

// Runs two independent checks on each input, first on its bytes and then on the 16-bit units made
// from them, and keeps no state between inputs. Malformed input is expected and must only be
// handled consistently. A broken property ends in fail, whose abort makes the fuzzer keep the
// input as a crash.
[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}

void checkUtf8(const std::uint8_t *data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    const std::string repaired = textlayer::repairUtf8(text);
    std::u16string strict;
    const bool valid = textlayer::utf8ToUtf16(data, size, strict);
    // Repair must change invalid text and leave valid text alone, so equality tells validity: a
    // lone byte 0xFF must be refused and also repaired to something else.
    if (valid != (repaired == text))
        fail("strict decoding and repair disagree on validity");
    std::size_t unitCount = 0;
    bool ascii = false;
    if (textlayer::measureUtf8(data, size, unitCount, ascii) != valid)
        fail("measuring and decoding disagree on validity");
    if (valid && unitCount != strict.size())
        fail("measured units differ from the decoded ones");
    // The lenient decoding is the strict decoding of the repaired text.
    const std::u16string lenient = textlayer::utf8ToUtf16Lenient(text);
    std::u16string ofRepaired;
    if (!textlayer::utf8ToUtf16(reinterpret_cast<const std::uint8_t *>(repaired.data()), repaired.size(), ofRepaired))
        fail("repaired text is not valid UTF-8");
    if (ofRepaired != lenient)
        fail("lenient decoding differs from decoding the repaired text");
    std::string back;
    // Compared with the repaired text, since invalid bytes of the input cannot come back.
    if (!textlayer::utf16ToUtf8(lenient.data(), lenient.size(), back) || back != repaired)
        fail("UTF-16 of the repaired text does not encode back to it");
}

void checkUtf16(const std::uint8_t *data, std::size_t size)
{
    std::u16string units;
    // Low byte first: 41 00 gives 0x0041. An odd last byte is dropped, and i + 1 < size, unlike i
    // < size - 1, does not wrap for empty input.
    for (std::size_t i = 0; i + 1 < size; i += 2)
        units.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
    std::string strict;
    const bool valid = textlayer::utf16ToUtf8(units.data(), units.size(), strict);
    std::string lenient;
    if (!textlayer::utf16ToUtf8(units.data(), units.size(), lenient, true))
        fail("lenient encoding failed");
    if (valid && strict != lenient)
        fail("strict and lenient encodings of valid UTF-16 differ");
    std::u16string decoded;
    if (!textlayer::utf8ToUtf16(reinterpret_cast<const std::uint8_t *>(lenient.data()), lenient.size(), decoded))
        fail("encoded UTF-8 is not valid");
    if (valid && decoded != units)
        fail("valid UTF-16 does not come back through UTF-8");
    // Holds for invalid input too: D800 0041 encodes to EF BF BD 41 and decodes to FFFD 0041,
    // still two units.
    if (decoded.size() != units.size())
        fail("each unpaired surrogate must become one U+FFFD");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    checkUtf8(data, size);
    checkUtf16(data, size);
    return 0;
}
