// Tests of the printf-style formatter: every conversion and the flags that
// change it, the framework's own conversions, and formats that give none.
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cwchar>
#include <functional>
#include <optional>

#include "UlvakitTestValues.h"

using uktest::Value;

namespace {

// Wraps one formatter call in a lambda, so it runs only when expectCases invokes it, under that
// row's trace. The lambda captures nothing, so its arguments may only be constants or statics;
// that is why the tests below declare shared values static. The comma before __VA_ARGS__ needs
// something after it, so formats that consume no argument, such as "abc%", still pass a 1.
#define FORMAT(format, ...) \
    [] { return uk_text_create_formatted(UK_ALLOCATOR_DEFAULT, nullptr, uk_text_literal(format), __VA_ARGS__); }

struct FormatCase {
    const char *what;
    // Each FORMAT lambda has a type of its own; std::function lets them share one vector.
    std::function<uk_value *()> format;
    std::optional<std::u16string> expected;  // nullopt: the formatter gives none
};

// Runs the rows in order. A wrong text is reported and the loop goes on, but a missing one ends it
// through ASSERT_NE, which returns from this helper only: the calling test continues with its own
// later checks.
void expectCases(const std::vector<FormatCase> &cases)
{
    for (const FormatCase &c : cases) {
        SCOPED_TRACE(c.what);
        Value result(c.format());
        if (!c.expected) {
            // The message is built only on failure, so the units of a null result are not asked
            // for when the row passes.
            EXPECT_EQ(result, nullptr) << tqtest::utf8(uktest::unitsOf(result.get()));
            continue;
        }
        ASSERT_NE(result, nullptr);
        EXPECT_EQ(uktest::unitsOf(result.get()), *c.expected) << tqtest::utf8(uktest::unitsOf(result.get()));
    }
}

// Widens digits computed at run time by std::to_string, for expected values that depend on the
// size of a C type.
std::u16string u(const std::string &utf8)
{
    return tqtest::utf16(utf8);
}

}  // namespace

TEST(UlvakitFormat, IntegerConversionsFollowTheirFlagsWidthAndPrecision)
{
    // Precision sets the least number of digits and switches the zero flag off: "%06.3d" turns 7
    // into 007, then pads with spaces to six. A star takes its int before the value, width first:
    // 5, 3, 7 gives "  007". A negative star width means left-aligned, so -3 gives "7  ", and a
    // negative star precision counts as none. The sign is part of the width, as in -0042.
    expectCases({
        {"%d", FORMAT("%d", 42), u"42"},
        {"%i", FORMAT("%i", -7), u"-7"},
        {"width", FORMAT("[%5d]", 42), u"[   42]"},
        {"left", FORMAT("[%-5d]", 42), u"[42   ]"},
        {"zero", FORMAT("[%05d]", -42), u"[-0042]"},
        {"plus", FORMAT("%+d %+d", 5, -5), u"+5 -5"},
        {"space", FORMAT("[% d]", 5), u"[ 5]"},
        {"precision", FORMAT("%.3d", 7), u"007"},
        {"precision beats zero", FORMAT("[%06.3d]", 7), u"[   007]"},
        {"star width", FORMAT("[%*d]", 4, 7), u"[   7]"},
        {"negative star width", FORMAT("[%*d]", -3, 7), u"[7  ]"},
        {"star precision", FORMAT("%.*d", 3, 7), u"007"},
        {"negative star precision", FORMAT("%.*d", -1, 7), u"7"},
        {"star width and precision", FORMAT("[%*.*d]", 5, 3, 7), u"[  007]"},
        {"%u", FORMAT("%u", 3000000000u), u"3000000000"},
        {"%o", FORMAT("%o %#o", 8u, 8u), u"10 010"},
        {"%x", FORMAT("%x %#x", 255u, 255u), u"ff 0xff"},
        {"%X", FORMAT("%X %#X", 255u, 255u), u"FF 0XFF"},
        {"zero value", FORMAT("%d %u %x", 0, 0u, 0u), u"0 0 0"},
        {"int extremes", FORMAT("%d %d", INT_MIN, INT_MAX), u"-2147483648 2147483647"},
    });
}

TEST(UlvakitFormat, LengthModifiersReadThePlatformsCTypes)
{
    // The short types arrive promoted to int and must be narrowed again: 257 becomes 1 as a signed
    // char, 511 becomes 255 as an unsigned one, and 131071 becomes 65535 as an unsigned short. The
    // last row shows that a 64-bit argument is consumed whole, since the 9 after it would
    // otherwise be misread.
    expectCases({
        {"%hhd", FORMAT("%hhd %hhu", 257, 511), u"1 255"},
        {"%hd", FORMAT("%hd %hu", 65537, 131071), u"1 65535"},
        {"%lu", FORMAT("%lu", 4000000000ul), u"4000000000"},
        // unsigned long is 32 bits on Windows and 64 on Linux.
        {"%lu max", FORMAT("%lu", ULONG_MAX), u(std::to_string(ULONG_MAX))},
        {"%ld min", FORMAT("%ld", LONG_MIN), u(std::to_string(LONG_MIN))},
        {"%lld", FORMAT("%lld %llu", LLONG_MIN, ULLONG_MAX), u"-9223372036854775808 18446744073709551615"},
        {"%llx", FORMAT("%llx", 0x123456789abcdefull), u"123456789abcdef"},
        {"%jd", FORMAT("%jd %ju", static_cast<intmax_t>(-1), UINTMAX_MAX), u"-1 18446744073709551615"},
        {"%zu", FORMAT("%zu", SIZE_MAX), u(std::to_string(SIZE_MAX))},
        {"%zd", FORMAT("%zd", static_cast<ptrdiff_t>(-3)), u"-3"},
        {"%td", FORMAT("%td", PTRDIFF_MIN), u(std::to_string(PTRDIFF_MIN))},
        {"arguments after wide ones", FORMAT("%lld %d", 1ll << 40, 9), u"1099511627776 9"},
    });
}

TEST(UlvakitFormat, FloatingConversionsMatchTheCLibrary)
{
    // Ties round to even here: 2.25 gives 2.2 and 1234.5 gives 1.234e+03. Zero padding goes
    // between sign and digits, so the five characters of -3.50 get five zeros to reach ten. "%g"
    // turns to an exponent once it reaches the precision of six, hence 1e+20, while '#' keeps the
    // trailing zeros or a bare point.
    expectCases({
        {"%f", FORMAT("%f", 1.5), u"1.500000"},
        {"%lf", FORMAT("%lf", 1.0), u"1.000000"},
        {"%.2f", FORMAT("%.2f", 3.14159), u"3.14"},
        {"%F", FORMAT("%F %F", INFINITY, -INFINITY), u"INF -INF"},
        {"%f inf", FORMAT("%f", INFINITY), u"inf"},
        {"%e", FORMAT("%e", 12345.678), u"1.234568e+04"},
        {"%E", FORMAT("%E", 12345.678), u"1.234568E+04"},
        {"%g", FORMAT("%g %g", 0.0001, 1e20), u"0.0001 1e+20"},
        {"%G", FORMAT("%G", 1e-10), u"1E-10"},
        {"%#g", FORMAT("%#g", 1.0), u"1.00000"},
        {"%#.0f", FORMAT("%#.0f", 3.0), u"3."},
        {"zero padded", FORMAT("[%010.2f]", -3.5), u"[-000003.50]"},
        {"left", FORMAT("[%-8.1f]", 2.25), u"[2.2     ]"},
        {"plus", FORMAT("%+.1e", 0.5), u"+5.0e-01"},
        {"star", FORMAT("[%*.*f]", 7, 2, 1.0), u"[   1.00]"},
        {"%Lf", FORMAT("%Lf", 2.5L), u"2.500000"},
        {"%Le", FORMAT("%.3Le", 1234.5L), u"1.234e+03"},
        {"%a", FORMAT("%a", 1.0), u"0x1p+0"},
        {"%A", FORMAT("%A", -0.5), u"-0X1P-1"},
    });
}

TEST(UlvakitFormat, CharactersAndPointersAreTheFrameworksOwn)
{
    // "%c" accepts ASCII only, so 0xE9 and -1 both become U+FFFD, while "%lc" takes its argument
    // as a code point and refuses just the surrogate here. C leaves the look of "%p" to each
    // library; the rows fix it as 0x and lowercase hex digits, with 0x0 for null. "%%" consumes no
    // argument, so the 3 reaches "%d".
    expectCases({
        {"%c", FORMAT("%c%c", 'O', 'k'), u"Ok"},
        {"%c width", FORMAT("[%3c][%-3c]", 'x', 'y'), u"[  x][y  ]"},
        {"%c outside ASCII", FORMAT("%c", 0xE9), u"\uFFFD"},
        {"%c negative", FORMAT("%c", -1), u"\uFFFD"},
        {"%lc", FORMAT("%lc", static_cast<wint_t>(0xE9)), u"\u00E9"},
        {"%lc surrogate", FORMAT("%lc", static_cast<wint_t>(0xD800)), u"\uFFFD"},
        {"%p null", FORMAT("%p", static_cast<void *>(nullptr)), u"0x0"},
        {"%p", FORMAT("%p", reinterpret_cast<void *>(0x1234abc)), u"0x1234abc"},
        {"%p width", FORMAT("[%8p][%-6p]", reinterpret_cast<void *>(0xff), reinterpret_cast<void *>(0x1)),
         u"[    0xff][0x1   ]"},
        {"%%", FORMAT("100%% of %d%%", 3), u"100% of 3%"},
    });
}

TEST(UlvakitFormat, PercentSConvertsUtf8AndReplacesInvalidSequences)
{
    // A sequence cut short gives one U+FFFD for the bytes that began well (E2 82), but bytes that
    // can't start or continue a valid sequence give one each, so ED A0 80 gives three. Width and
    // precision count UTF-16 units after conversion: the emoji takes two, so "%.1s" yields nothing
    // rather than half of it. The literal "a\xFF" "b" is split because b would otherwise be read
    // as another hex digit.
    expectCases({
        {"ASCII", FORMAT("<%s>", "plain"), u"<plain>"},
        {"non-ASCII", FORMAT("%s", "h\xC3\xA9llo \xF0\x9F\x98\x80"), u"h\u00E9llo \U0001F600"},
        {"null", FORMAT("%s", static_cast<const char *>(nullptr)), u"(null)"},
        {"empty", FORMAT("[%s]", ""), u"[]"},
        {"stray byte", FORMAT("%s", "a\xFF" "b"), u"a\uFFFDb"},
        {"continuation alone", FORMAT("%s", "\x80x"), u"\uFFFDx"},
        {"cut short at the end", FORMAT("%s", "x\xE2\x82"), u"x\uFFFD"},
        {"cut short inside", FORMAT("%s", "\xE2\x82x"), u"\uFFFDx"},
        {"overlong", FORMAT("%s", "\xC0\xAF"), u"\uFFFD\uFFFD"},
        {"encoded surrogate", FORMAT("%s", "\xED\xA0\x80"), u"\uFFFD\uFFFD\uFFFD"},
        {"beyond U+10FFFF", FORMAT("%s", "\xF4\x90\x80\x80"), u"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"percent inside the argument", FORMAT("%s|%s", "100%d", "%s%n"), u"100%d|%s%n"},
        {"width counts units", FORMAT("[%4s][%-4s]", "\xC3\xA9", "ab"), u"[   \u00E9][ab  ]"},
        {"precision counts units", FORMAT("[%.2s]", "h\xC3\xA9llo"), u"[h\u00E9]"},
        {"precision keeps pairs whole", FORMAT("[%.1s][%.2s]", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80!"),
         u"[][\U0001F600]"},
        {"star precision", FORMAT("[%.*s]", 3, "abcdef"), u"[abc]"},
        {"precision of null", FORMAT("[%.3s]", static_cast<const char *>(nullptr)), u"[(nu]"},
    });
}

TEST(UlvakitFormat, PrecisionBoundsHowFarPercentSReads)
{
    // Not NUL-terminated: the precision alone ends the argument.
    const char bytes[3] = {'a', 'b', 'c'};
    // Called directly because a FORMAT lambda could not use the local array. A formatter that
    // looked for a NUL first would read past the third byte.
    Value text(uk_text_create_formatted(UK_ALLOCATOR_DEFAULT, nullptr, uk_text_literal("%.3s"), bytes));
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(uktest::unitsOf(text.get()), u"abc");
}

TEST(UlvakitFormat, PercentCapitalSConvertsSixteenBitStrings)
{
    // Four units before the terminator: a, the two halves of U+1F600, and b. The precision rows
    // below depend on that count.
    static const char16_t pair[] = u"a\U0001F600b";
    static const char16_t highAlone[] = {u'x', 0xD800, u'y', 0};
    static const char16_t lowAlone[] = {0xDC00, u'z', 0};
    static const char16_t highAtEnd[] = {u'q', 0xDBFF, 0};
    // The halves of U+1F600 in the wrong order; neither pairs with the other, so each is replaced
    // separately.
    static const char16_t reversed[] = {0xDE00, 0xD83D, 0};
    // With pair, "%.2S" has room for a and only half of the emoji, so it stops after a; "%.3S"
    // fits both halves.
    expectCases({
        {"BMP", FORMAT("%S", u"h\u00E9llo"), u"h\u00E9llo"},
        {"outside the BMP", FORMAT("%S", pair), u"a\U0001F600b"},
        {"unpaired high", FORMAT("%S", highAlone), u"x\uFFFDy"},
        {"unpaired low", FORMAT("%S", lowAlone), u"\uFFFDz"},
        {"high at the end", FORMAT("%S", highAtEnd), u"q\uFFFD"},
        {"reversed pair", FORMAT("%S", reversed), u"\uFFFD\uFFFD"},
        {"null", FORMAT("%S", static_cast<const char16_t *>(nullptr)), u"(null)"},
        {"width", FORMAT("[%5S]", u"\u00E9"), u"[    \u00E9]"},
        {"precision keeps pairs whole", FORMAT("[%.2S][%.3S]", pair, pair), u"[a][a\U0001F600]"},
        {"percent inside the argument", FORMAT("%S", u"50%"), u"50%"},
    });
}

TEST(UlvakitFormat, PercentAtDescribesEachKindOfValue)
{
    // Static so that the FORMAT lambdas can name them without a capture.
    static Value name = uktest::text("sync\xC3\xA9" "d");
    static Value integer(uk_number_create_integer(UK_ALLOCATOR_DEFAULT, -42));
    static Value real(uk_number_create_real(UK_ALLOCATOR_DEFAULT, 0.5));
    static Value list = uktest::json("[1, \"two\", false]");
    static Value map = uktest::json("{\"b\": [], \"a\": {\"k\": \"v\"}}");
    // A value that could not be created would be null and print as "(null)", so the rows would
    // fail for a misleading reason.
    ASSERT_TRUE(name && integer && real && list && map);
    // A text on its own is written bare, but quoted inside a list or map. Map keys come out
    // sorted, whatever their order in the source: "b" is given first and printed second. Width and
    // precision apply to the finished description, so "%.4@" cuts the name to "sync".
    expectCases({
        {"text", FORMAT("domain %@ is %@", name.get(), uk_text_literal("yes")), u"domain sync\u00E9d is yes"},
        {"booleans", FORMAT("%@/%@", uk_boolean_get(1), uk_boolean_get(0)), u"true/false"},
        {"integer", FORMAT("%@", integer.get()), u"-42"},
        {"real", FORMAT("%@", real.get()), u"0.5"},
        {"list", FORMAT("%@", list.get()), u"[\n    1,\n    \"two\",\n    false\n]"},
        {"map", FORMAT("%@", map.get()), u"{\n    \"a\": {\n        \"k\": \"v\"\n    },\n    \"b\": []\n}"},
        {"null", FORMAT("%@", static_cast<const uk_value *>(nullptr)), u"(null)"},
        {"width", FORMAT("[%6@][%-6@]", integer.get(), integer.get()), u"[   -42][-42   ]"},
        {"precision", FORMAT("[%.4@]", name.get()), u"[sync]"},
        {"percent inside the value", FORMAT("%@", uk_text_literal("%d%@")), u"%d%@"},
    });
}

TEST(UlvakitFormat, TheLibrarysMessagesFormatAsWritten)
{
    // These rows mix conversions in one format: "%s" reads bytes and "%S" 16-bit units from
    // neighbouring arguments. The double space before "mutex" belongs to the format and must
    // survive.
    expectCases({
        {"trace line", FORMAT("defaults key %@ in domain %@ is %@", uk_text_literal("ShouldLog"),
                              uk_text_literal("com.example.syncd"), uk_text_literal("debug")),
         u"defaults key ShouldLog in domain com.example.syncd is debug"},
        {"back-off", FORMAT("Could not acquire  mutex, backing off for %lu seconds", 4ul),
         u"Could not acquire  mutex, backing off for 4 seconds"},
        {"retained", FORMAT("%s: retained local database mutex: %S", "TQLocalDatabaseRetain", u"Local\\SyncDB"),
         u"TQLocalDatabaseRetain: retained local database mutex: Local\\SyncDB"},
    });
}

// One bad conversion voids the whole result: "%d %d %y" gives none, not "1 2 " with a remainder.
TEST(UlvakitFormat, MalformedFormatsGiveNone)
{
    // Static so that its address can be passed from a FORMAT lambda. A working "%n" after "%d"
    // with 1 would store 1 here.
    static int count = 0;
    // The width rows sit at the edges of int: 2147483648 is one more than INT_MAX, 2147483647 fits
    // but asks for too long a text, and INT_MIN as a star width has no positive counterpart in an
    // int. Flags must come before the width, so "%5-d" is refused too.
    expectCases({
        {"lone % at the end", FORMAT("abc%", 1), std::nullopt},
        {"only %", FORMAT("%", 1), std::nullopt},
        {"flags at the end", FORMAT("%-0", 1), std::nullopt},
        {"precision at the end", FORMAT("%5.", 1), std::nullopt},
        {"length at the end", FORMAT("%ll", 1ll), std::nullopt},
        {"%n", FORMAT("%d%n", 1, &count), std::nullopt},
        {"positional", FORMAT("%1$d", 1), std::nullopt},
        {"positional star", FORMAT("%*1$d", 1, 2), std::nullopt},
        {"unknown conversion", FORMAT("%q", 1), std::nullopt},
        {"unknown after good ones", FORMAT("%d %d %y", 1, 2, 3), std::nullopt},
        {"%ls", FORMAT("%ls", L"x"), std::nullopt},
        {"%hs", FORMAT("%hs", "x"), std::nullopt},
        {"%lS", FORMAT("%lS", u"x"), std::nullopt},
        {"%l@", FORMAT("%l@", uk_text_literal("x")), std::nullopt},
        {"%Ld", FORMAT("%Ld", 1), std::nullopt},
        {"%hf", FORMAT("%hf", 1.0), std::nullopt},
        {"%llc", FORMAT("%llc", 'x'), std::nullopt},
        {"%lp", FORMAT("%lp", static_cast<void *>(nullptr)), std::nullopt},
        {"decorated %%", FORMAT("%5%", 1), std::nullopt},
        {"width beyond 32 bits", FORMAT("%2147483648d", 1), std::nullopt},
        {"width beyond a text", FORMAT("%2147483647d", 1), std::nullopt},
        {"lowest star width", FORMAT("%*d", INT_MIN, 1), std::nullopt},
        {"flag after width", FORMAT("%5-d", 1), std::nullopt},
    });
    EXPECT_EQ(count, 0) << "%n stored a count";
}

// The format has to be checked to its end before the first argument is fetched.
TEST(UlvakitFormat, MalformedFormatsReadNoArgument)
{
    // Had the formatter converted the first "%s" before finding "%q", it would
    // have read through this pointer.
    const char *poison = reinterpret_cast<const char *>(static_cast<uintptr_t>(1));
    // Address 1 is not null, so the "(null)" text for null strings can't hide a read through it.
    Value text(uk_text_create_formatted(UK_ALLOCATOR_DEFAULT, nullptr, uk_text_literal("%s %q"), poison));
    EXPECT_EQ(text, nullptr);
}

// Each call has one unusable argument: no format, a boolean as format, a non-null options
// argument, and the allocator that gives nothing.
TEST(UlvakitFormat, FormatsOtherThanTextsAndOptionsGiveNone)
{
    EXPECT_EQ(uk_text_create_formatted(UK_ALLOCATOR_DEFAULT, nullptr, nullptr, 1), nullptr);
    EXPECT_EQ(uk_text_create_formatted(UK_ALLOCATOR_DEFAULT, nullptr, uk_boolean_get(1), 1), nullptr);
    EXPECT_EQ(uk_text_create_formatted(UK_ALLOCATOR_DEFAULT, uk_text_literal("x"), uk_text_literal("%d"), 1), nullptr);
    EXPECT_EQ(uk_text_create_formatted(UK_ALLOCATOR_NONE, nullptr, uk_text_literal("%d"), 1), nullptr);
}

TEST(UlvakitFormat, LiteralUnitsOfTheFormatAreKept)
{
    // An unpaired surrogate and a NUL in the format are copied as they are.
    const uint16_t formatUnits[] = {0xD800, u'%', u'd', 0, u'!'};
    // The explicit count of five carries the text past its embedded NUL.
    Value format(uk_text_create_units(UK_ALLOCATOR_DEFAULT, formatUnits, 5));
    Value text(uk_text_create_formatted(UK_ALLOCATOR_DEFAULT, nullptr, format.get(), 12));
    ASSERT_NE(text, nullptr);
    // Only "%d" is replaced, by the two units of 12. The lone surrogate stays, although one inside
    // a "%S" argument becomes U+FFFD. The extra parentheses keep the macro from splitting the
    // braced list at its commas.
    EXPECT_EQ(uktest::unitsOf(text.get()), (std::u16string{0xD800, u'1', u'2', 0, u'!'}));
}

TEST(UlvakitFormat, ListFormWorksFromAVaList)
{
    // Forwards its variadic arguments the way a wrapper in a caller would. The text is built
    // before va_end, after which the list can't be used.
    auto format = [](const char *formatText, ...) {
        va_list arguments;
        va_start(arguments, formatText);
        uk_value *text = uk_text_create_formatted_list(UK_ALLOCATOR_DEFAULT, nullptr, uk_text_literal(formatText),
                                                       arguments);
        va_end(arguments);
        return Value(text);
    };
    // A byte string, an int and a 16-bit string are taken in turn from the same list.
    Value text = format("%s=%d (%S)", "x", 3, u"y");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(uktest::utf8Of(text.get()), "x=3 (y)");
}
