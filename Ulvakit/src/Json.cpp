// This file contains the conversions between JSON and framework values, and
// the descriptions of values.
#include "Json.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <TextLayer/Utf.h>

using namespace ulvakit;

namespace {

// Counts bracket nesting outside strings. Malformed text may be miscounted,
// but the parser rejects it anyway.
bool withinDepth(const char *bytes, size_t count)
{
    // Depth counts the brackets open at the current byte, so "[[1]]" reaches 2. A text that
    // reaches exactly kMaximumDepth passes, and one more open bracket fails. valueFromJson
    // recurses once per level, so this limit also bounds its stack use on parsed text.
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (size_t i = 0; i < count; ++i) {
        char c = bytes[i];
        // Brackets inside a string are content and must not count. A backslash protects the next
        // byte, so in "a\"[" the second quote does not end the string and the bracket stays
        // uncounted.
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // The count is raised before the test, so the scan stops at the first bracket that is
            // too deep.
            if (++depth > kMaximumDepth)
                return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

// Returns a new Text, or throws std::bad_alloc if the conversion fails or gives more than
// INT32_MAX units. Both cases use that one exception because valueFromJson promises its callers no
// other.
uk_value *textFromUtf8(const std::string &utf8)
{
    std::u16string units;
    // The parser has already checked that strings are UTF-8.
    if (!textlayer::utf8ToUtf16(reinterpret_cast<const uint8_t *>(utf8.data()), utf8.size(), units) ||
        units.size() > INT32_MAX)
        throw std::bad_alloc();
    return new Text(std::move(units));
}

// Widens each char to one UTF-16 unit without decoding, which is right only for ASCII such as the
// number texts passed here.
void appendAscii(std::u16string &out, const std::string &ascii)
{
    out.append(ascii.begin(), ascii.end());
}

// Writes the units as a quoted string in which control characters and unpaired surrogates become
// visible escapes. Each short escape continues the outer loop, so the code after the switch sees
// only units without one.
void appendQuoted(std::u16string &out, const std::u16string &units)
{
    static const char hex[] = "0123456789abcdef";
    out.push_back(u'"');
    for (size_t i = 0; i < units.size(); ++i) {
        char16_t unit = units[i];
        // The bounds test comes first, so a high surrogate at the very end is not followed by a
        // read past the string. It counts as unpaired and is escaped below.
        bool paired =
            textlayer::isHighSurrogate(unit) && i + 1 < units.size() && textlayer::isLowSurrogate(units[i + 1]);
        switch (unit) {
        case u'"': out.append(u"\\\""); continue;
        case u'\\': out.append(u"\\\\"); continue;
        case u'\n': out.append(u"\\n"); continue;
        case u'\r': out.append(u"\\r"); continue;
        case u'\t': out.append(u"\\t"); continue;
        case u'\b': out.append(u"\\b"); continue;
        case u'\f': out.append(u"\\f"); continue;
        default: break;
        }
        if (paired) {
            out.push_back(unit);
            // Steps over the low half as well. Otherwise the next round would take it for an
            // unpaired surrogate and escape it.
            out.push_back(units[++i]);
        } else if (unit < 0x20 || unit == 0x7F || textlayer::isHighSurrogate(unit) || textlayer::isLowSurrogate(unit)) {
            out.append(u"\\u");
            for (int shift = 12; shift >= 0; shift -= 4)
                out.push_back(static_cast<char16_t>(hex[(unit >> shift) & 0xF]));
        } else {
            out.push_back(unit);
        }
    }
    out.push_back(u'"');
}

// Appends the description of a value, calling itself for the contents of lists and maps. The
// indent is that of the line holding the opening bracket. Nested is true for anything inside a
// container, where texts are quoted and null loses its parentheses.
void describeInto(std::u16string &out, const uk_value *value, int indent, bool nested)
{
    if (value == nullptr) {
        out.append(nested ? u"null" : u"(null)");
        return;
    }
    switch (value->kind) {
    case UK_KIND_TEXT: {
        std::u16string units = static_cast<const Text *>(value)->units();
        if (nested)
            appendQuoted(out, units);
        else
            out.append(units);
        return;
    }
    case UK_KIND_BOOLEAN:
        out.append(static_cast<const Boolean *>(value)->truth ? u"true" : u"false");
        return;
    case UK_KIND_NUMBER: {
        const Number *number = static_cast<const Number *>(value);
        appendAscii(out, number->isInteger ? std::to_string(number->integer) : shortestReal(number->real));
        return;
    }
    case UK_KIND_LIST: {
        const auto &elements = static_cast<const List *>(value)->elements;
        if (elements.empty()) {
            out.append(u"[]");
            return;
        }
        out.append(u"[\n");
        for (size_t i = 0; i < elements.size(); ++i) {
            // Elements sit four spaces deeper than the bracket, and the closing bracket returns to
            // the caller's indent. A list of 1 and 2 at indent 0 gives "[", "    1,", "    2" and
            // "]" on four lines.
            out.append(static_cast<size_t>(indent + 4), u' ');
            describeInto(out, elements[i], indent + 4, true);
            out.append(i + 1 < elements.size() ? u",\n" : u"\n");
        }
        out.append(static_cast<size_t>(indent), u' ');
        out.push_back(u']');
        return;
    }
    case UK_KIND_MAP: {
        const auto &entries = static_cast<const Map *>(value)->entries;
        if (entries.empty()) {
            out.append(u"{}");
            return;
        }
        out.append(u"{\n");
        for (size_t i = 0; i < entries.size(); ++i) {
            out.append(static_cast<size_t>(indent + 4), u' ');
            appendQuoted(out, entries[i].keyUnits);
            out.append(u": ");
            describeInto(out, entries[i].value, indent + 4, true);
            out.append(i + 1 < entries.size() ? u",\n" : u"\n");
        }
        out.append(static_cast<size_t>(indent), u' ');
        out.push_back(u'}');
        return;
    }
    case UK_KIND_BUNDLE:
        // A bundle is shown as its info, with the same indent and nesting, so it adds no level of
        // its own.
        describeInto(out, static_cast<const Bundle *>(value)->info, indent, nested);
        return;
    }
}

}  // namespace

// When the depth check fails, out is left untouched; when the parser fails, it holds a discarded
// value. Use out only after a true result.
bool ulvakit::parseJson(const char *bytes, size_t count, nlohmann::json &out)
{
    if (!withinDepth(bytes, count))
        return false;
    // The final false turns off parse exceptions, so malformed or empty input comes back as a
    // discarded value. The null argument means no parser callback.
    out = nlohmann::json::parse(bytes, bytes + count, nullptr, false);
    return !out.is_discarded();
}

// Builds the value bottom up, and the caller owns the result. If an allocation fails halfway,
// everything built so far is dropped before the exception goes on.
uk_value *ulvakit::valueFromJson(const nlohmann::json &json)
{
    switch (json.type()) {
    case nlohmann::json::value_t::string:
        return textFromUtf8(json.get_ref<const std::string &>());
    case nlohmann::json::value_t::boolean:
        return uk_boolean_get(json.get<bool>());
    case nlohmann::json::value_t::number_integer:
        return new Number(json.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned: {
        uint64_t unsignedValue = json.get<uint64_t>();
        // Integers stay exact up to INT64_MAX. 9223372036854775807 is kept as an integer, while
        // 9223372036854775808 no longer fits and becomes a real, which may round larger values.
        if (unsignedValue <= static_cast<uint64_t>(INT64_MAX))
            return new Number(static_cast<int64_t>(unsignedValue));
        return new Number(static_cast<double>(unsignedValue));
    }
    case nlohmann::json::value_t::number_float:
        return new Number(json.get<double>());
    case nlohmann::json::value_t::array: {
        std::vector<uk_value *> elements;
        try {
            // Reserving first means push_back cannot fail for lack of memory, so a finished
            // element is never lost between its creation and its place in the vector.
            elements.reserve(json.size());
            for (const auto &element : json)
                elements.push_back(valueFromJson(element));
            return new List(elements);
        } catch (...) {
            for (uk_value *element : elements)
                uk_value_drop(element);
            throw;
        }
    }
    case nlohmann::json::value_t::object: {
        std::vector<MapEntry> entries;
        try {
            entries.reserve(json.size());
            for (const auto &item : json.items()) {
                // A key whose value is null is absent.
                if (item.value().is_null())
                    continue;
                uk_value *key = textFromUtf8(item.key());
                uk_value *value = nullptr;
                // Until push_back succeeds, key and value belong to neither the vector nor the
                // map, so this inner handler drops them. The outer handler drops only the entries
                // already stored. If converting the value throws, value is still null here.
                try {
                    value = valueFromJson(item.value());
                    entries.push_back({static_cast<Text *>(key)->units(), key, value});
                } catch (...) {
                    uk_value_drop(key);
                    uk_value_drop(value);
                    throw;
                }
            }
        } catch (...) {
            for (const MapEntry &entry : entries) {
                uk_value_drop(entry.key);
                uk_value_drop(entry.value);
            }
            throw;
        }
        uk_value *map = makeMap(std::move(entries));
        // A null map must not be returned as it is, since callers read nullptr as JSON null.
        if (map == nullptr)
            throw std::bad_alloc();
        return map;
    }
    default:
        return nullptr;
    }
}

// Recurses with one level less for each list or map; scalars use none. With depthLeft 1 a list of
// numbers converts, but a list holding a list fails. After false, out may hold a partly filled
// array or object and should be ignored.
bool ulvakit::jsonFromValue(const uk_value *value, int depthLeft, nlohmann::json &out)
{
    if (value == nullptr) {
        out = nullptr;
        return true;
    }
    switch (value->kind) {
    case UK_KIND_TEXT: {
        std::string utf8;
        if (!textlayer::utf16ToUtf8(static_cast<const Text *>(value)->units(), utf8))
            return false;
        out = std::move(utf8);
        return true;
    }
    case UK_KIND_BOOLEAN:
        out = static_cast<const Boolean *>(value)->truth;
        return true;
    case UK_KIND_NUMBER: {
        const Number *number = static_cast<const Number *>(value);
        if (number->isInteger) {
            out = number->integer;
            return true;
        }
        // JSON has no notation for infinity or NaN, so the conversion fails here instead of
        // storing something else.
        if (!std::isfinite(number->real))
            return false;
        out = number->real;
        return true;
    }
    case UK_KIND_LIST: {
        if (depthLeft <= 0)
            return false;
        out = nlohmann::json::array();
        for (uk_value *element : static_cast<const List *>(value)->elements) {
            nlohmann::json converted;
            if (!jsonFromValue(element, depthLeft - 1, converted))
                return false;
            out.push_back(std::move(converted));
        }
        return true;
    }
    case UK_KIND_MAP: {
        if (depthLeft <= 0)
            return false;
        out = nlohmann::json::object();
        for (const MapEntry &entry : static_cast<const Map *>(value)->entries) {
            std::string key;
            nlohmann::json converted;
            if (!textlayer::utf16ToUtf8(entry.keyUnits, key) || !jsonFromValue(entry.value, depthLeft - 1, converted))
                return false;
            // Null entry values are kept as JSON null here, whereas valueFromJson leaves such keys
            // out when reading.
            out[key] = std::move(converted);
        }
        return true;
    }
    default:
        return false;
    }
}

// Finds the shortest digits that survive a round trip, then lays them out as a plain decimal or in
// scientific notation. 0.1 gives "0.1", 500.0 gives "500" and 1e17 gives "1e+17".
std::string ulvakit::shortestReal(double real)
{
    char text[64];
    // These must leave early: NaN never equals itself, so the search would find no match, and
    // their text has no exponent to look for below.
    if (!std::isfinite(real)) {
        std::snprintf(text, sizeof text, "%g", real);
        return text;
    }
    // The fewest significant digits that read back as the same double.
    int digits = 1;
    for (; digits < 17; ++digits) {
        std::snprintf(text, sizeof text, "%.*e", digits - 1, real);
        if (std::strtod(text, nullptr) == real)
            break;
    }
    // Needed when the loop runs out: the text then still has 16 digits, while digits is 17, which
    // is enough for every double.
    std::snprintf(text, sizeof text, "%.*e", digits - 1, real);
    int exponent = std::atoi(std::strchr(text, 'e') + 1);
    // Plain decimals for moderate magnitudes, scientific notation beyond.
    if (exponent >= -5 && exponent < 17) {
        // Digits after the point are the significant digits less those before it. 1234.5 has 5
        // digits and exponent 3, so 5 - 1 - 3 = 1. For 500 the result is -2, which is raised to 0.
        int decimals = digits - 1 - exponent;
        std::snprintf(text, sizeof text, "%.*f", decimals > 0 ? decimals : 0, real);
    }
    return text;
}

std::u16string ulvakit::describe(const uk_value *value)
{
    std::u16string out;
    describeInto(out, value, 0, false);
    return out;
}

extern "C" {

// A text is its own description, so the same object is returned with another hold instead of a
// copy. Other values, null included, get a new Text. Nullptr means failure, as exceptions must not
// cross the C boundary.
UK_EXTERN(uk_value *) uk_value_copy_description(const uk_value *value)
{
    try {
        if (value != nullptr && value->kind == UK_KIND_TEXT)
            return uk_value_hold(const_cast<uk_value *>(value));
        std::u16string units = describe(value);
        if (units.size() > INT32_MAX)
            return nullptr;
        return new Text(std::move(units));
    } catch (...) {
        return nullptr;
    }
}

// The text "null" also gives nullptr, so callers cannot tell it from malformed input or lack of
// memory.
UK_EXTERN(uk_value *) uk_value_create_from_json(const char *json, size_t byteCount)
{
    if (json == nullptr)
        return nullptr;
    try {
        nlohmann::json parsed;
        if (!parseJson(json, byteCount, parsed))
            return nullptr;
        return valueFromJson(parsed);
    } catch (...) {
        return nullptr;
    }
}

}  // extern "C"
