// Tests of texts: literals, views over the caller's bytes, UTF-8 export at
// the capacity's edge, the encoding bound and comparison.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "UlvakitTestValues.h"

using uktest::Value;

namespace {

// What one export gave back, kept together so that a test can check the counts and the bytes
// separately.
struct ExportResult {
    // UTF-16 units consumed from the span, which is the export's return value.
    uk_index units;
    // The byte count as the export reported it, even when it is out of range; -1 if the call never
    // wrote it.
    uk_index bytes;
    std::string written;
};

// Exports into a buffer larger than the capacity, so that a write past the
// capacity shows as a changed guard byte.
ExportResult exportText(const uk_value *text, uk_span span, uk_index capacity, uint8_t lossByte = 0)
{
    // The 16 guard bytes also keep the vector non-empty at capacity 0, so data() is not null. A
    // null buffer would ask the export to measure instead of to write.
    std::vector<uint8_t> buffer(static_cast<size_t>(capacity) + 16, 0xAA);
    // Starts at a value no export should report, so that a call which leaves the count untouched
    // is noticed.
    uk_index bytes = -1;
    uk_index units = uk_text_export(text, span, UK_ENCODING_UTF8, lossByte, 0, buffer.data(), capacity, &bytes);
    for (size_t i = static_cast<size_t>(capacity); i < buffer.size(); ++i)
        EXPECT_EQ(buffer[i], 0xAA) << "byte " << i << " written past a capacity of " << capacity;
    // A count outside 0..capacity must not be used as an iterator offset. It yields an empty
    // string here, and the caller's check of bytes reports the wrong number.
    size_t kept = bytes >= 0 && bytes <= capacity ? static_cast<size_t>(bytes) : 0;
    return {units, bytes, std::string(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(kept))};
}

}  // namespace

// The export must never cut a character in two: it stops before the first one that does not fit,
// and both counts describe only what was written.
TEST(UlvakitText, ExportConvertsWholeCharactersThatFitTheCapacity)
{
    // "a" (1 byte), "€" (3 bytes), "😀" (4 bytes, 2 units), "b" (1 byte).
    Value text = uktest::text("a\xE2\x82\xAC\xF0\x9F\x98\x80" "b");
    // Units are 1 + 1 + 2 + 1 = 5, while the UTF-8 form has 1 + 3 + 4 + 1 = 9 bytes.
    ASSERT_EQ(uk_text_length(text.get()), 5);
    const uk_span all{0, 5};
    struct {
        uk_index capacity, units, bytes;
    } cases[] = {
        {0, 0, 0},
        {1, 1, 1},
        {3, 1, 1},   // the 3-byte character needs one more byte
        {4, 2, 4},   // ... and fits exactly
        {7, 2, 4},   // the 4-byte character needs one more byte
        {8, 4, 8},   // ... and fits exactly, consuming two units
        {9, 5, 9},
        {64, 5, 9},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("capacity " + std::to_string(c.capacity));
        ExportResult result = exportText(text.get(), all, c.capacity);
        EXPECT_EQ(result.units, c.units);
        EXPECT_EQ(result.bytes, c.bytes);
        // The expected bytes are a prefix of the source, for example "a" and the 3-byte character
        // at capacity 4. The literal is split before "b" because a hex escape takes in every hex
        // digit that follows, and b is one.
        EXPECT_EQ(result.written, std::string("a\xE2\x82\xAC\xF0\x9F\x98\x80" "b").substr(0, static_cast<size_t>(c.bytes)));
    }
}

// With a null buffer the capacity of 0 is no limit: the whole span is counted. The same capacity
// with a real buffer gives 0 units and 0 bytes, as the first case of the previous test shows.
TEST(UlvakitText, ExportWithoutABufferMeasures)
{
    Value text = uktest::text("\xC3\xA9\xF0\x9F\x98\x80");
    uk_index bytes = -1;
    EXPECT_EQ(uk_text_export(text.get(), uk_span{0, 3}, UK_ENCODING_UTF8, 0, 0, nullptr, 0, &bytes), 3);
    // The first character takes 2 bytes for one unit and the second 4 bytes for two, so 3 units
    // measure 6 bytes.
    EXPECT_EQ(bytes, 6);
    // The bytes belong to a string literal, so the last argument must be the allocator that frees
    // nothing.
    Value ascii(uk_text_create_view(UK_ALLOCATOR_DEFAULT, reinterpret_cast<const uint8_t *>("hello"), 5,
                                    UK_ENCODING_UTF8, 0, UK_ALLOCATOR_NONE));
    // A span is a start and a count, not a start and an end: {1, 3} covers "ell".
    EXPECT_EQ(uk_text_export(ascii.get(), uk_span{1, 3}, UK_ENCODING_UTF8, 0, 0, nullptr, 0, &bytes), 3);
    EXPECT_EQ(bytes, 3);
}

// A loss byte of 0 means there is no replacement, so the export ends at the first unpaired
// surrogate and returns the units before it. Any other value is written once for each unpaired
// surrogate, and the export goes on.
TEST(UlvakitText, ExportStopsBeforeAnUnpairedSurrogateUnlessGivenALossByte)
{
    struct {
        const char *what;
        std::u16string units;
        uk_index unitsWithout;
        std::string bytesWithout;
        std::string bytesWithLoss;
    } cases[] = {
        {"high alone", {u'a', 0xD800, u'b'}, 1, "a", "a?b"},
        {"low alone", {0xDC00, u'c'}, 0, "", "?c"},
        {"high at the end", {u'x', u'y', 0xDBFF}, 2, "xy", "xy?"},
        {"reversed pair", {0xDC00, 0xD800}, 0, "", "??"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Value text = uktest::units(c.units);
        uk_span all{0, static_cast<uk_index>(c.units.size())};
        // For "high alone" this consumes only the 'a' and returns 1; with '?' below, the same text
        // gives "a?b" and consumes all 3 units.
        ExportResult without = exportText(text.get(), all, 32);
        EXPECT_EQ(without.units, c.unitsWithout);
        EXPECT_EQ(without.written, c.bytesWithout);
        ExportResult withLoss = exportText(text.get(), all, 32, '?');
        EXPECT_EQ(withLoss.units, all.count);
        EXPECT_EQ(withLoss.written, c.bytesWithLoss);
    }
}

// The units are a at 0, the pair at 1 and 2, and z at 3. Whether a surrogate is paired is judged
// within the span, not within the whole text.
TEST(UlvakitText, ExportOfASpanThatSplitsAPairStopsAtTheSplit)
{
    Value text = uktest::text("a\xF0\x9F\x98\x80z");
    // Covers the a and the first half of the pair. The half counts as unpaired although its
    // partner follows in the text, so only one unit is consumed.
    ExportResult head = exportText(text.get(), uk_span{0, 2}, 16);
    EXPECT_EQ(head.units, 1);
    EXPECT_EQ(head.written, "a");
    // Starts and ends exactly on the pair, so both units become one 4-byte character.
    ExportResult middle = exportText(text.get(), uk_span{1, 2}, 16);
    EXPECT_EQ(middle.units, 2);
    EXPECT_EQ(middle.written, "\xF0\x9F\x98\x80");
}

// Each refusal returns 0 units, the same as an export that had nothing to do, so a caller cannot
// tell them apart by the return value alone.
TEST(UlvakitText, ExportRefusesWhatItCannotDo)
{
    Value text = uktest::text("abc");
    uint8_t buffer[8] = {};
    uk_index bytes = -1;
    EXPECT_EQ(uk_text_export(text.get(), uk_span{0, 3}, 2, 0, 0, buffer, 8, &bytes), 0) << "another encoding";
    // The count was -1 before the call, so 0 shows that a refusal still writes it.
    EXPECT_EQ(bytes, 0);
    EXPECT_EQ(uk_text_export(text.get(), uk_span{0, 3}, UK_ENCODING_UTF8, 0, 1, buffer, 8, &bytes), 0)
        << "an external representation";
    // Starts inside the text but ends at 2 + 2 = 4, past the length of 3. The span is refused as a
    // whole, not cut down to the one unit that exists.
    EXPECT_EQ(uk_text_export(text.get(), uk_span{2, 2}, UK_ENCODING_UTF8, 0, 0, buffer, 8, &bytes), 0)
        << "a span past the end";
    EXPECT_EQ(uk_text_export(text.get(), uk_span{-1, 1}, UK_ENCODING_UTF8, 0, 0, buffer, 8, &bytes), 0)
        << "a negative start";
    EXPECT_EQ(uk_text_export(nullptr, uk_span{0, 0}, UK_ENCODING_UTF8, 0, 0, buffer, 8, &bytes), 0) << "no text";
    // Also passes no place for the byte count, which the refusal has to cope with.
    EXPECT_EQ(uk_text_export(uk_boolean_get(1), uk_span{0, 1}, UK_ENCODING_UTF8, 0, 0, buffer, 8, nullptr), 0)
        << "not a text";
}

// Three bytes per unit is enough: a single unit needs at most 3, and a surrogate pair needs 4 for
// its two units.
TEST(UlvakitText, EncodingBoundIsThreeBytesPerUnitWithoutOverflow)
{
    // 715827882, the largest length whose triple still fits in 32 signed bits: times 3 it is
    // 2147483646, one below INT32_MAX.
    const uk_index largest = INT32_MAX / 3;
    EXPECT_EQ(uk_text_encoding_bound(0, UK_ENCODING_UTF8), 0);
    EXPECT_EQ(uk_text_encoding_bound(1, UK_ENCODING_UTF8), 3);
    EXPECT_EQ(uk_text_encoding_bound(1000, UK_ENCODING_UTF8), 3000);
    EXPECT_EQ(uk_text_encoding_bound(largest, UK_ENCODING_UTF8), largest * 3);
    // One unit more would need 2147483649 bytes, which does not fit. The answer is 0, so a caller
    // must not take 0 for a usable size when the length is above 0.
    EXPECT_EQ(uk_text_encoding_bound(largest + 1, UK_ENCODING_UTF8), 0);
    EXPECT_EQ(uk_text_encoding_bound(INT32_MAX, UK_ENCODING_UTF8), 0);
    EXPECT_EQ(uk_text_encoding_bound(-1, UK_ENCODING_UTF8), 0);
    // An encoding other than UTF-8 has no bound here and gives 0 as well.
    EXPECT_EQ(uk_text_encoding_bound(10, 2), 0);

    // The bound holds for the widest characters per unit.
    Value widest = uktest::text("\xE2\x82\xAC\xE2\x82\xAC\xF0\x9F\x98\x80");
    uk_index bytes = 0;
    uk_index length = uk_text_length(widest.get());
    uk_text_export(widest.get(), uk_span{0, length}, UK_ENCODING_UTF8, 0, 0, nullptr, 0, &bytes);
    // Two 3-byte characters and one 4-byte character make 10 bytes in 4 units, against a bound of
    // 12.
    EXPECT_LE(bytes, uk_text_encoding_bound(length, UK_ENCODING_UTF8));
}

// The view depends on the array, so the array must outlive it. Here it is declared first and
// therefore destroyed last.
TEST(UlvakitText, ViewReadsTheCallersBytesWithoutCopying)
{
    char bytes[] = "program";
    // The length of 7 leaves out the terminator; a view goes by its count, not by a closing zero.
    Value view(uk_text_create_view(UK_ALLOCATOR_DEFAULT, reinterpret_cast<const uint8_t *>(bytes), 7,
                                   UK_ENCODING_UTF8, 0, UK_ALLOCATOR_NONE));
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(uk_text_length(view.get()), 7);
    EXPECT_EQ(uktest::utf8Of(view.get()), "program");
    // The text is the caller's bytes: a change to them shows through.
    bytes[0] = 'P';
    // utf8Of reads the units from the view anew, so a copy made at creation would still give the
    // lower-case p.
    EXPECT_EQ(uktest::utf8Of(view.get()), "Program");
}

// Spans count UTF-16 units even though the view lies over UTF-8 bytes, so a position has to be
// translated once a character takes more than one byte.
TEST(UlvakitText, ViewOfNonAsciiBytesDecodesThem)
{
    // Split before "d", which the hex escape would otherwise take as one more digit. The text has
    // 12 bytes but 9 units.
    const char bytes[] = "sync\xC3\xA9" "d-\xF0\x9F\x98\x80";
    const uk_index byteCount = static_cast<uk_index>(std::strlen(bytes));
    Value view(uk_text_create_view(UK_ALLOCATOR_DEFAULT, reinterpret_cast<const uint8_t *>(bytes), byteCount,
                                   UK_ENCODING_UTF8, 0, UK_ALLOCATOR_NONE));
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(uktest::unitsOf(view.get()), u"sync\u00E9d-\U0001F600");
    uint16_t middle[3] = {};
    // Unit 4 is the accented letter, which takes bytes 4 and 5, so the d is unit 5 but byte 6.
    // Taking units for byte offsets would go wrong from there on.
    EXPECT_EQ(uk_text_units(view.get(), uk_span{4, 3}, middle), 3);
    EXPECT_EQ(std::u16string(middle, middle + 3), u"\u00E9d-");
    // Exporting the whole view must give back the very bytes it was made from.
    ExportResult exported = exportText(view.get(), uk_span{0, uk_text_length(view.get())}, 64);
    EXPECT_EQ(exported.written, bytes);
}

// Validation happens at creation: there is no view with replaced or skipped bytes, only none at
// all.
TEST(UlvakitText, ViewOfInvalidUtf8IsNone)
{
    // In order: a byte that UTF-8 never uses, a continuation byte without a lead, an overlong
    // form, a character cut short, an encoded surrogate, a code point above U+10FFFF, and a
    // five-byte form.
    const char *cases[] = {"\xFF", "a\x80", "\xC0\xAF", "\xE2\x82", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xF8\x88\x80\x80\x80"};
    for (const char *bytes : cases) {
        SCOPED_TRACE(testing::PrintToString(bytes));
        EXPECT_EQ(uk_text_create_view(UK_ALLOCATOR_DEFAULT, reinterpret_cast<const uint8_t *>(bytes),
                                      static_cast<uk_index>(std::strlen(bytes)), UK_ENCODING_UTF8, 0,
                                      UK_ALLOCATOR_NONE),
                  nullptr);
        // The copying creation must refuse the same bytes as the view does.
        EXPECT_EQ(uktest::text(bytes), nullptr);
    }
}

TEST(UlvakitText, ViewAcceptsOnlyUtf8ThatIsNotExternal)
{
    const uint8_t bytes[] = {'o', 'k'};
    EXPECT_EQ(uk_text_create_view(UK_ALLOCATOR_DEFAULT, bytes, 2, 2, 0, UK_ALLOCATOR_NONE), nullptr);
    EXPECT_EQ(uk_text_create_view(UK_ALLOCATOR_DEFAULT, bytes, 2, UK_ENCODING_UTF8, 1, UK_ALLOCATOR_NONE), nullptr);
    EXPECT_EQ(uk_text_create_view(UK_ALLOCATOR_DEFAULT, bytes, -1, UK_ENCODING_UTF8, 0, UK_ALLOCATOR_NONE), nullptr);
    // A null pointer is accepted when the count is 0, and the result is an empty text, not none.
    Value empty(uk_text_create_view(UK_ALLOCATOR_DEFAULT, nullptr, 0, UK_ENCODING_UTF8, 0, UK_ALLOCATOR_NONE));
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(uk_text_length(empty.get()), 0);
}

TEST(UlvakitText, ViewFreesTheBytesOnlyWhenGivenTheDefaultDeallocator)
{
    // Bytes on the stack: had the view freed them, the heap would be corrupt
    // (and AddressSanitizer would stop the test).
    uint8_t onStack[] = {'s', 't', 'a', 'c', 'k'};
    // Raw pointers are used in this test so that the drop happens at a chosen point, before the
    // bytes are looked at again.
    uk_value *borrowed = uk_text_create_view(UK_ALLOCATOR_DEFAULT, onStack, 5, UK_ENCODING_UTF8, 0, UK_ALLOCATOR_NONE);
    ASSERT_NE(borrowed, nullptr);
    uk_value_drop(borrowed);
    EXPECT_EQ(onStack[0], 's');

    // Heap bytes handed over: the view frees them (AddressSanitizer reports a leak otherwise).
    uint8_t *onHeap = static_cast<uint8_t *>(std::malloc(4));
    std::memcpy(onHeap, "heap", 4);
    // From here on the text owns the block, so the test must not free it as well. The block comes
    // from malloc to suit the default deallocator.
    uk_value *owning = uk_text_create_view(UK_ALLOCATOR_DEFAULT, onHeap, 4, UK_ENCODING_UTF8, 0, UK_ALLOCATOR_DEFAULT);
    ASSERT_NE(owning, nullptr);
    EXPECT_EQ(uktest::utf8Of(owning), "heap");
    uk_value_drop(owning);
}

// The results are compared as pointers: the same literal has to give the identical value, not
// merely an equal one. Callers therefore need not balance a literal with a drop.
TEST(UlvakitText, LiteralsAreTheSameValueEveryTimeAndNeverFreed)
{
    static const char literal[] = "ShouldLog";
    uk_value *first = uk_text_literal(literal);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(uk_text_literal(literal), first);
    // Dropping a literal gives nothing up: it stays valid.
    for (int i = 0; i < 3; ++i)
        uk_value_drop(first);
    // After three drops without a hold, an ordinary value with one reference would be gone.
    EXPECT_EQ(uk_value_hold(first), first);
    EXPECT_EQ(uktest::utf8Of(uk_text_literal(literal)), "ShouldLog");
    EXPECT_EQ(uk_text_literal(nullptr), nullptr);
    // Literals are read as UTF-8, so 5 bytes become 3 units here.
    EXPECT_EQ(uktest::unitsOf(uk_text_literal("\xC3\xA9t\xC3\xA9")), u"\u00E9t\u00E9");
}

// An address alone does not identify a literal. The bytes there have to be looked at again on each
// call, or the old text would be returned for the new content.
TEST(UlvakitText, ALiteralWhoseAddressNowHoldsOtherBytesGetsATextOfItsOwn)
{
    // As when the library that held a literal is unloaded and another one is
    // loaded at the same address.
    static char place[32] = "TQLocalDatabaseRetain";
    uk_value *before = uk_text_literal(place);
    ASSERT_NE(before, nullptr);
    // Six bytes include the terminator, so the rest of the longer old string behind it is not
    // read.
    std::memcpy(place, "caf\xC3\xA9", 6);
    uk_value *after = uk_text_literal(place);
    ASSERT_NE(after, nullptr);
    EXPECT_NE(after, before);
    EXPECT_EQ(uktest::unitsOf(after), u"caf\u00E9");
    // The new content is now the one known for this address, and asking again gives the same
    // value.
    EXPECT_EQ(uk_text_literal(place), after);
    EXPECT_EQ(uktest::utf8Of(before), "TQLocalDatabaseRetain") << "a text already handed out keeps its own bytes";
    // With the place wiped, both texts can only be read if they hold their own copies, unlike a
    // view.
    std::memset(place, 0, sizeof place);
    EXPECT_EQ(uktest::utf8Of(before), "TQLocalDatabaseRetain");
    EXPECT_EQ(uktest::unitsOf(after), u"caf\u00E9");
}

// Units are taken as they are, without the check that UTF-8 input goes through, so such a text may
// have no exact UTF-8 form.
TEST(UlvakitText, TextsFromUnitsKeepUnpairedSurrogates)
{
    std::u16string units{u'a', 0xDFFF, u'b', 0xD800};
    Value text = uktest::units(units);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(uk_text_length(text.get()), 4);
    EXPECT_EQ(uktest::unitsOf(text.get()), units);
    uint16_t buffer[2] = {};
    // Unit 3 exists, but the span ends at 5 in a text of 4; nothing is copied rather than the one
    // unit there is.
    EXPECT_EQ(uk_text_units(text.get(), uk_span{3, 2}, buffer), 0) << "a span past the end copies nothing";
    EXPECT_EQ(uk_text_length(nullptr), 0);
    EXPECT_EQ(uk_text_length(uk_boolean_get(0)), 0);
}

// Without flags the order is that of the raw units: "D" (0x44) comes before "d" (0x64), and "a"
// (0x61) after "B" (0x42). Folding turns that last pair round. The accented Latin, Greek and
// Cyrillic rows need more than ASCII folding, and "[" and "{" differ by 0x20 just as ASCII letter
// cases do, yet must stay different.
TEST(UlvakitText, CompareIgnoringCaseFoldsLetters)
{
    struct {
        const char *first;
        const char *second;
        uk_compare_flags flags;
        uk_order expected;
    } cases[] = {
        {"debug", "debug", 0, UK_ORDER_SAME},
        {"Debug", "debug", 0, UK_ORDER_BEFORE},
        {"Debug", "dEBUG", UK_COMPARE_IGNORING_CASE, UK_ORDER_SAME},
        {"YES", "yes", UK_COMPARE_IGNORING_CASE, UK_ORDER_SAME},
        {"\xC3\x89" "cole", "\xC3\xA9" "COLE", UK_COMPARE_IGNORING_CASE, UK_ORDER_SAME},
        {"\xCE\xA3\xCE\x9F\xCE\xA6", "\xCF\x83\xCE\xBF\xCF\x86", UK_COMPARE_IGNORING_CASE, UK_ORDER_SAME},
        {"\xD0\x94\xD0\x90", "\xD0\xB4\xD0\xB0", UK_COMPARE_IGNORING_CASE, UK_ORDER_SAME},
        {"\xC5\x81\xC3\xB3" "d\xC5\xBA", "\xC5\x82\xC3\x93" "D\xC5\xB9", UK_COMPARE_IGNORING_CASE, UK_ORDER_SAME},
        {"a", "B", 0, UK_ORDER_AFTER},
        {"a", "B", UK_COMPARE_IGNORING_CASE, UK_ORDER_BEFORE},
        {"abc", "ab", UK_COMPARE_IGNORING_CASE, UK_ORDER_AFTER},
        {"ab", "ABC", UK_COMPARE_IGNORING_CASE, UK_ORDER_BEFORE},
        {"[", "{", UK_COMPARE_IGNORING_CASE, UK_ORDER_BEFORE},
        {"", "", UK_COMPARE_IGNORING_CASE, UK_ORDER_SAME},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.first) + " / " + c.second);
        Value first = uktest::text(c.first);
        Value second = uktest::text(c.second);
        EXPECT_EQ(uk_text_compare(first.get(), second.get(), c.flags), c.expected);
        // Swapping the arguments must turn the result round, which relies on before and after
        // being each other's negatives and same being 0.
        EXPECT_EQ(uk_text_compare(second.get(), first.get(), c.flags), -c.expected);
    }
    // A view and a copy of the same characters are equal.
    Value view(uk_text_create_view(UK_ALLOCATOR_DEFAULT, reinterpret_cast<const uint8_t *>("TRUE"), 4,
                                   UK_ENCODING_UTF8, 0, UK_ALLOCATOR_NONE));
    EXPECT_EQ(uk_text_compare(view.get(), uk_text_literal("true"), UK_COMPARE_IGNORING_CASE), UK_ORDER_SAME);
    // A missing text equals another missing one and sorts before any real text, so null needs no
    // check before a comparison.
    EXPECT_EQ(uk_text_compare(nullptr, nullptr, 0), UK_ORDER_SAME);
    EXPECT_EQ(uk_text_compare(nullptr, view.get(), 0), UK_ORDER_BEFORE);
}
