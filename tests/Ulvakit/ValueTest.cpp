// Tests of values: reference counting across threads, JSON conversion, the
// collections and the description of each kind.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "UlvakitTestValues.h"

using uktest::Value;

namespace {

// Wraps inner in depth pairs of brackets: nested(2) is "[[1]]".
std::string nested(int depth, const std::string &inner = "1")
{
    return std::string(static_cast<size_t>(depth), '[') + inner + std::string(static_cast<size_t>(depth), ']');
}

}  // namespace

// Eight threads change one reference count at once; a count changed without atomic steps would
// lose some of the updates.
TEST(UlvakitValue, ReferencesAreSharedSafelyAcrossThreads)
{
    // release() takes the pointer out of its owner, so the test holds the one reference that keeps
    // the text alive while the threads run, and has to drop it itself.
    uk_value *text = uktest::text("shared between threads").release();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([text] {
            // Each round makes two holds and two drops, so it leaves the count as it was. A lost
            // hold would free the text too early, and a lost drop would leak it.
            for (int i = 0; i < 20000; ++i) {
                uk_value_hold(text);
                uk_value_drop(uk_value_hold(text));
                uk_value_drop(text);
            }
        });
    for (auto &thread : threads)
        thread.join();
    // The count is back at one: the text is still alive, and one drop frees it
    // (AddressSanitizer reports a leak or a use after free otherwise).
    EXPECT_EQ(uk_text_length(text), 22);
    uk_value_drop(text);
    uk_value_drop(nullptr);
    EXPECT_EQ(uk_value_hold(nullptr), nullptr);
}

TEST(UlvakitValue, DescriptionsOfScalarsAreTheirPlainText)
{
    struct {
        const char *json;
        const char *description;
    } cases[] = {
        {"\"as it is: \\\"quoted\\\"\"", "as it is: \"quoted\""},
        {"true", "true"},
        {"false", "false"},
        {"-42", "-42"},
        {"9223372036854775807", "9223372036854775807"},
        {"0.5", "0.5"},
        {"0.1", "0.1"},
        {"1e100", "1e+100"},
        {"100.0", "100"},
        {"-2.5e-7", "-2.5e-07"},
        {"123456.789", "123456.789"},
        {"1.7976931348623157e308", "1.7976931348623157e+308"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.json);
        Value value = uktest::json(c.json);
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(uktest::describe(value.get()), c.description);
    }
    EXPECT_EQ(uktest::describe(nullptr), "(null)");
    // One third has no short decimal form, so a description with too few digits would read back as
    // a different double.
    Value real(uk_number_create_real(UK_ALLOCATOR_DEFAULT, 1.0 / 3.0));
    EXPECT_EQ(std::stod(uktest::describe(real.get())), 1.0 / 3.0) << "the description reads back the same";
}

// Inside a collection the rules differ from those for a text on its own: texts are quoted and
// escaped. Keys come out sorted, not in the order of the input, and empty collections stay on one
// line.
TEST(UlvakitValue, DescriptionsOfCollectionsAreIndentedJson)
{
    Value value = uktest::json(R"({"zeta": [1, "two\n", {"k": null}], "alpha": {}, "list": [], "e": "\u00e9"})");
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(uktest::describe(value.get()),
              "{\n"
              "    \"alpha\": {},\n"
              "    \"e\": \"\xC3\xA9\",\n"
              "    \"list\": [],\n"
              "    \"zeta\": [\n"
              "        1,\n"
              "        \"two\\n\",\n"
              "        {}\n"
              "    ]\n"
              "}");
    // Unlike a map, a list keeps its nulls, since leaving one out would shift the items after it.
    Value list = uktest::json("[null, 1.5, [true]]");
    EXPECT_EQ(uktest::describe(list.get()), "[\n    null,\n    1.5,\n    [\n        true\n    ]\n]");
}

TEST(UlvakitValue, JsonBecomesValuesOfEachKind)
{
    Value value = uktest::json(R"({"s": "t", "b": false, "i": -3, "r": 2.5, "l": [1, 2], "m": {"x": 1}, "n": null,
                                  "big": 18446744073709551615})");
    ASSERT_EQ(uk_value_kind(value.get()), UK_KIND_MAP);
    // Eight keys are written, and "n" is the one left out.
    EXPECT_EQ(uk_map_count(value.get()), 7) << "a key whose value is null is absent";
    EXPECT_EQ(uk_value_kind(uk_map_get(value.get(), uk_text_literal("s"))), UK_KIND_TEXT);
    // The kind is checked first because the truth of a value that is no boolean is false too.
    EXPECT_EQ(uk_value_kind(uk_map_get(value.get(), uk_text_literal("b"))), UK_KIND_BOOLEAN);
    EXPECT_FALSE(uk_boolean_truth(uk_map_get(value.get(), uk_text_literal("b"))));
    int64_t integer = 0;
    double real = 0;
    EXPECT_TRUE(uk_number_integer(uk_map_get(value.get(), uk_text_literal("i")), &integer));
    EXPECT_EQ(integer, -3);
    // 2.5 is not cut down to 2: a real with a fraction refuses to be read as an integer.
    EXPECT_FALSE(uk_number_integer(uk_map_get(value.get(), uk_text_literal("r")), &integer));
    EXPECT_TRUE(uk_number_real(uk_map_get(value.get(), uk_text_literal("r")), &real));
    EXPECT_EQ(real, 2.5);
    // 2^64 - 1 does not fit a signed 64-bit integer. As a double it rounds to 2^64, and so does
    // the literal it is compared with.
    EXPECT_TRUE(uk_number_real(uk_map_get(value.get(), uk_text_literal("big")), &real));
    EXPECT_EQ(real, 18446744073709551615.0) << "an integer beyond 64 signed bits becomes a real";
    // Borrowed from the map: it is not dropped here and is used only while the map lives.
    uk_value *list = uk_map_get(value.get(), uk_text_literal("l"));
    EXPECT_EQ(uk_list_count(list), 2);
    EXPECT_NE(uk_list_get(list, 1), nullptr);
    EXPECT_EQ(uk_list_get(list, 2), nullptr);
    EXPECT_EQ(uk_list_get(list, -1), nullptr);
    EXPECT_EQ(uk_value_kind(uk_map_get(value.get(), uk_text_literal("m"))), UK_KIND_MAP);
    // A key with a null value looks the same as one that was never there.
    EXPECT_EQ(uk_map_get(value.get(), uk_text_literal("n")), nullptr);
    EXPECT_EQ(uk_map_get(value.get(), uk_text_literal("absent")), nullptr);
    EXPECT_EQ(uk_map_get(value.get(), uk_boolean_get(1)), nullptr) << "keys are texts";
}

TEST(UlvakitValue, MapKeysAreOrderedByTheirUnits)
{
    // By UTF-8 bytes U+FFFD would sort after U+1F600; by 16-bit units before it.
    Value map = uktest::json("{\"\xEF\xBF\xBD\": 1, \"\xF0\x9F\x98\x80\": 2, \"B\": 3, \"a\": 4}");
    ASSERT_EQ(uk_map_count(map.get()), 4);
    std::vector<std::u16string> keys;
    for (uk_index i = 0; i < 4; ++i)
        keys.push_back(uktest::unitsOf(uk_map_key_at(map.get(), i)));
    // The first units decide: 0x42, 0x61, 0xD83D (the first half of the pair) and 0xFFFD. The
    // inner parentheses keep the commas of the list from splitting the macro's arguments.
    EXPECT_EQ(keys, (std::vector<std::u16string>{u"B", u"a", u"\U0001F600", u"\uFFFD"}));
    EXPECT_EQ(uk_map_key_at(map.get(), 4), nullptr);
}

TEST(UlvakitValue, MalformedOrTooDeepJsonIsNone)
{
    // Beside plain syntax errors these cover a byte that is not UTF-8, an escaped lone surrogate,
    // content after the first value, and a comment.
    const char *malformed[] = {"", "{", "[1,]", "{\"a\" 1}", "tru", "\"\xFF\"", "\"\\ud800\"", "1 2", "{} x", "// c\n1"};
    for (const char *text : malformed) {
        SCOPED_TRACE(testing::PrintToString(text));
        EXPECT_EQ(uktest::json(text), nullptr);
    }
    EXPECT_NE(uktest::json(nested(256)), nullptr) << "256 levels are accepted";
    EXPECT_EQ(uktest::json(nested(257)), nullptr) << "257 levels are not";
    // Brackets inside strings are not nesting.
    EXPECT_NE(uktest::json(nested(200, "\"" + std::string(300, '[') + "\"")), nullptr);
    // A valid null therefore gives the same result as malformed input, and a caller cannot tell
    // the two apart.
    EXPECT_EQ(uktest::json("null"), nullptr) << "JSON null is none";
    EXPECT_EQ(uk_value_create_from_json(nullptr, 0), nullptr);
}

TEST(UlvakitValue, AHostileNestingCannotExhaustTheStack)
{
    // Far deeper than any stack would allow a recursive conversion to go.
    std::string deep = std::string(4 * 1024 * 1024, '[') + std::string(4 * 1024 * 1024, ']');
    // The brackets are balanced, so the text is well formed and only its depth can be the reason
    // to refuse it.
    EXPECT_EQ(uk_value_create_from_json(deep.data(), deep.size()), nullptr);
}

// An accessor given another kind answers with false, 0 or null, so a wrong kind looks like an
// empty or false value. Callers that care have to ask for the kind first.
TEST(UlvakitValue, KindsAndAccessorsRefuseOtherKinds)
{
    Value number(uk_number_create_integer(UK_ALLOCATOR_DEFAULT, 7));
    EXPECT_EQ(uk_value_kind(number.get()), UK_KIND_NUMBER);
    EXPECT_EQ(uk_value_kind(nullptr), 0);
    EXPECT_EQ(uk_value_kind(uk_boolean_get(1)), UK_KIND_BOOLEAN);
    // Any non-zero argument gives the one true value, so booleans can be compared as pointers.
    EXPECT_EQ(uk_boolean_get(1), uk_boolean_get(5)) << "the booleans are two values";
    EXPECT_FALSE(uk_boolean_truth(number.get()));
    EXPECT_EQ(uk_list_count(number.get()), 0);
    EXPECT_EQ(uk_map_count(number.get()), 0);
    EXPECT_EQ(uk_bundle_get_identifier(number.get()), nullptr);
    int64_t integer = 0;
    EXPECT_FALSE(uk_number_integer(uk_boolean_get(1), &integer));
    EXPECT_EQ(uk_number_create_integer(UK_ALLOCATOR_NONE, 1), nullptr) << "an allocator that allocates nothing";
    // Made directly, since JSON has no way to write NaN.
    Value nan(uk_number_create_real(UK_ALLOCATOR_DEFAULT, std::nan("")));
    EXPECT_EQ(uktest::describe(nan.get()), "nan");
}
