// This file contains the fuzz target for the formatter. The input is a format,
// a NUL byte, then the bytes its arguments are drawn from. The target reads
// the format the way the interface describes it, lays out exactly the
// arguments that it asks for in a heap block of their exact size, and hands
// them over as an argument list: reading one argument too many, or a string
// past what its precision needs, is a heap overflow that AddressSanitizer
// reports. A format the interface calls malformed gets no arguments at all.
#include <Ulvakit/Ulvakit.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <stdlib.h>

#include "FuzzSupport.h"
#include "Json.h"
#include <TextLayer/Utf.h>

#if !defined(__x86_64__) || defined(_WIN32)
#error "the argument list is laid out as the x86-64 System V convention passes it"
#endif

namespace {

// ------------------------------------------------------------ input bytes

// Hands out the argument bytes in order; zeros once they run out, never
// reading past them.
class Pool {
public:
    Pool(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    uint8_t byte() { return used_ < size_ ? data_[used_++] : 0; }
    uint64_t word(int bytes)
    {
        uint64_t value = 0;
        for (int i = 0; i < bytes; ++i)
            value |= uint64_t{byte()} << (8 * i);
        return value;
    }
    std::string bytes(size_t count)
    {
        std::string out;
        while (count-- > 0 && used_ < size_)
            out.push_back(static_cast<char>(data_[used_++]));
        return out;
    }

private:
    const uint8_t *data_;
    size_t size_;
    size_t used_ = 0;
};

// ------------------------------------------------------- the format's grammar

enum class Kind { integer32, integer64, real, longReal, character, wideCharacter, utf8, units, value, pointer };

struct Conversion {
    bool widthStar = false;
    bool precisionStar = false;
    int64_t precision = -1;
    Kind kind = Kind::integer32;
};

// Widths and precisions beyond this make texts too large to fuzz quickly; a
// format with one is skipped unless it is beyond 32 bits, which must be refused.
constexpr int64_t kLargestFuzzedNumber = 4096;

enum class Reading { wellFormed, malformed, tooLarge };

// Reads the format as the interface describes it: "%" [flags] [width | *]
// [. [precision | *]] [length] conversion.
Reading readFormat(const std::u16string &format, std::vector<Conversion> &conversions)
{
    auto digit = [](char16_t unit) { return unit >= u'0' && unit <= u'9'; };
    bool tooLarge = false;
    size_t i = 0;
    auto number = [&](int64_t &value) {
        value = 0;
        while (i < format.size() && digit(format[i])) {
            value = value * 10 + (format[i++] - u'0');
            if (value > INT32_MAX)
                return false;
        }
        if (value > kLargestFuzzedNumber)
            tooLarge = true;
        return true;
    };
    while (i < format.size()) {
        if (format[i++] != u'%')
            continue;
        Conversion conversion;
        bool decorated = false;
        while (i < format.size() && std::u16string_view(u"-+ #0").find(format[i]) != std::u16string_view::npos) {
            decorated = true;
            ++i;
        }
        bool width = false;
        if (i < format.size() && format[i] == u'*') {
            conversion.widthStar = true;
            ++i;
        } else if (i < format.size() && digit(format[i])) {
            int64_t ignored;
            if (!number(ignored) || (i < format.size() && format[i] == u'$'))
                return Reading::malformed;
            width = true;
        }
        bool precision = false;
        if (i < format.size() && format[i] == u'.') {
            ++i;
            precision = true;
            if (i < format.size() && format[i] == u'*') {
                conversion.precisionStar = true;
                ++i;
            } else if (!number(conversion.precision)) {
                return Reading::malformed;
            }
        }
        std::u16string length;
        for (const char16_t *modifier : {u"hh", u"ll", u"h", u"l", u"j", u"z", u"t", u"L"}) {
            std::u16string_view candidate(modifier);
            if (format.compare(i, candidate.size(), candidate.data(), candidate.size()) == 0) {
                length = candidate;
                i += candidate.size();
                break;
            }
        }
        if (i >= format.size())
            return Reading::malformed;
        char16_t unit = format[i++];
        bool integerLength = length != u"L";
        bool wide = length == u"l" || length == u"ll" || length == u"j" || length == u"z" || length == u"t";
        switch (unit) {
        case u'%':
            if (decorated || width || conversion.widthStar || precision || !length.empty())
                return Reading::malformed;
            continue;
        case u'd': case u'i': case u'u': case u'o': case u'x': case u'X':
            if (!integerLength)
                return Reading::malformed;
            conversion.kind = wide ? Kind::integer64 : Kind::integer32;
            break;
        case u'c':
            if (length.empty())
                conversion.kind = Kind::character;
            else if (length == u"l")
                conversion.kind = Kind::wideCharacter;
            else
                return Reading::malformed;
            break;
        case u'e': case u'E': case u'f': case u'F': case u'g': case u'G': case u'a': case u'A':
            if (!length.empty() && length != u"l" && length != u"L")
                return Reading::malformed;
            conversion.kind = length == u"L" ? Kind::longReal : Kind::real;
            break;
        case u's': case u'S': case u'@': case u'p':
            if (!length.empty())
                return Reading::malformed;
            conversion.kind = unit == u's' ? Kind::utf8 : unit == u'S' ? Kind::units : unit == u'@' ? Kind::value
                                                                                                     : Kind::pointer;
            break;
        default:
            return Reading::malformed;
        }
        conversions.push_back(conversion);
    }
    return tooLarge ? Reading::tooLarge : Reading::wellFormed;
}

// ------------------------------------------------------------ the arguments

// The argument area as the x86-64 System V convention leaves it once the
// registers are used up: 8-byte slots, 16-byte ones for long double.
class Arguments {
public:
    template <typename T>
    void add(const T &value)
    {
        size_t align = sizeof(T) > 8 ? 16 : 8;
        bytes_.resize((bytes_.size() + align - 1) / align * align);
        size_t at = bytes_.size();
        bytes_.resize(at + (sizeof(T) > 8 ? 16 : 8));
        std::memcpy(bytes_.data() + at, &value, sizeof(T));
    }

    // The area in a heap block of exactly its size, 16-byte aligned as the
    // convention keeps it, so that any read past it is caught; an empty area
    // still gets a block that every read overflows.
    void *place()
    {
        if (posix_memalign(&block_, 16, bytes_.size()) != 0)
            fuzzing::fail("no memory for the arguments");
        if (!bytes_.empty())
            std::memcpy(block_, bytes_.data(), bytes_.size());
        return block_;
    }

    ~Arguments()
    {
        std::free(block_);
        for (void *buffer : buffers_)
            std::free(buffer);
        for (uk_value *value : values_)
            uk_value_drop(value);
        for (uk_value *bundle : bundles_)
            delete bundle;
    }

    // A heap copy of exactly the given bytes, freed with the arguments.
    const void *keep(const void *data, size_t size)
    {
        void *copy = std::malloc(size);
        if (size > 0)
            std::memcpy(copy, data, size);
        buffers_.push_back(copy);
        return copy;
    }
    void keepValue(uk_value *value) { values_.push_back(value); }
    void keepBundle(uk_value *bundle) { bundles_.push_back(bundle); }

private:
    std::vector<uint8_t> bytes_;
    void *block_ = nullptr;
    std::vector<void *> buffers_;
    std::vector<uk_value *> values_;
    std::vector<uk_value *> bundles_;
};

struct VaListTag {
    unsigned int gpOffset;
    unsigned int fpOffset;
    void *overflowArea;
    void *registerArea;
};
static_assert(sizeof(va_list) == sizeof(VaListTag), "an x86-64 System V argument list");

// A star's value: mostly small, now and then one of the extremes the
// formatter must refuse or treat as none.
int32_t starValue(Pool &pool, bool &extreme)
{
    uint8_t selector = pool.byte();
    switch (selector) {
    case 0xFF: extreme = true; return INT32_MIN;
    case 0xFE: extreme = true; return INT32_MAX;
    case 0xFD: return -1;
    default: break;
    }
    return static_cast<int32_t>(pool.word(2) % 1024) - (selector & 1 ? 512 : 0);
}

// UTF-8 bytes the formatter may read for a precision of limit units: whole
// characters up to the limit, and the one that would straddle it (decoded to
// learn that it does not fit). npos when the bytes are not valid UTF-8 or
// hold no more than the limit, so that they are passed NUL-terminated.
size_t utf8Needed(const std::string &bytes, int64_t limit)
{
    size_t units = 0;
    size_t i = 0;
    while (i < bytes.size()) {
        if (units >= static_cast<size_t>(limit))
            return i;
        uint8_t lead = static_cast<uint8_t>(bytes[i]);
        size_t length = lead < 0x80 ? 1 : lead >= 0xC2 && lead < 0xE0 ? 2 : lead >= 0xE0 && lead < 0xF0 ? 3
                                                                     : lead >= 0xF0 && lead < 0xF5 ? 4 : 0;
        if (length == 0 || i + length > bytes.size())
            return std::string::npos;
        int32_t codePoint;
        if (textlayer::decodeUtf8(reinterpret_cast<const uint8_t *>(bytes.data()) + i, length, codePoint) != length ||
            codePoint < 0)
            return std::string::npos;
        units += codePoint >= 0x10000 ? 2 : 1;
        i += length;
        if (units > static_cast<size_t>(limit))
            return i;
    }
    return std::string::npos;
}

uk_value *valueArgument(Pool &pool, Arguments &arguments)
{
    uk_value *value = nullptr;
    switch (pool.byte() % 8) {
    case 0: return nullptr;
    case 1: return uk_boolean_get(1);
    case 2: value = uk_number_create_integer(nullptr, static_cast<int64_t>(pool.word(8))); break;
    case 3: {
        uint64_t bits = pool.word(8);
        double real;
        std::memcpy(&real, &bits, sizeof real);
        value = uk_number_create_real(nullptr, real);
        break;
    }
    case 4: {
        std::vector<uint16_t> units(pool.byte());
        for (uint16_t &unit : units)
            unit = static_cast<uint16_t>(pool.word(2));
        value = uk_text_create_units(nullptr, units.data(), static_cast<uk_index>(units.size()));
        break;
    }
    case 5: case 6: {
        std::string json = pool.bytes(pool.byte());
        value = uk_value_create_from_json(json.data(), json.size());
        break;
    }
    case 7: {
        std::string json = pool.bytes(pool.byte());
        uk_value *bundle = nullptr;
        try {
            bundle = ulvakit::bundleFromDescriptor(json.data(), json.size());
        } catch (...) {
        }
        if (bundle != nullptr)
            arguments.keepBundle(bundle);
        return bundle;
    }
    }
    if (value != nullptr)
        arguments.keepValue(value);
    return value;
}

void addArgument(const Conversion &conversion, int64_t precision, Pool &pool, Arguments &arguments)
{
    switch (conversion.kind) {
    case Kind::integer32:
    case Kind::character:
    case Kind::wideCharacter:
        arguments.add(static_cast<uint32_t>(pool.word(4)));
        return;
    case Kind::integer64:
    case Kind::pointer:
        arguments.add(pool.word(8));
        return;
    case Kind::real:
    case Kind::longReal: {
        uint64_t bits = pool.word(8);
        double real;
        std::memcpy(&real, &bits, sizeof real);
        if (conversion.kind == Kind::real)
            arguments.add(real);
        else
            arguments.add(static_cast<long double>(real));
        return;
    }
    case Kind::utf8: {
        uint8_t selector = pool.byte();
        if (selector == 0) {
            arguments.add(static_cast<const char *>(nullptr));
            return;
        }
        std::string bytes = pool.bytes(selector - 1u);
        bytes = bytes.substr(0, bytes.find('\0'));
        size_t needed = precision >= 0 ? utf8Needed(bytes, precision) : std::string::npos;
        if (needed == std::string::npos)
            arguments.add(arguments.keep(bytes.c_str(), bytes.size() + 1));
        else
            arguments.add(arguments.keep(bytes.data(), needed));
        return;
    }
    case Kind::units: {
        uint8_t selector = pool.byte();
        if (selector == 0) {
            arguments.add(static_cast<const char16_t *>(nullptr));
            return;
        }
        std::u16string units;
        for (unsigned i = 1; i < selector; ++i) {
            char16_t unit = static_cast<char16_t>(pool.word(2));
            if (unit == 0)
                break;
            units.push_back(unit);
        }
        // A precision needs at most that many units: no terminator past them.
        if (precision >= 0 && units.size() > static_cast<size_t>(precision))
            arguments.add(arguments.keep(units.data(), static_cast<size_t>(precision) * sizeof(char16_t)));
        else
            arguments.add(arguments.keep(units.c_str(), (units.size() + 1) * sizeof(char16_t)));
        return;
    }
    case Kind::value:
        arguments.add(static_cast<const uk_value *>(valueArgument(pool, arguments)));
        return;
    }
}

// ------------------------------------------------------------- the checks

std::u16string unitsOf(const uk_value *text)
{
    std::u16string units(static_cast<size_t>(uk_text_length(text)), u'\0');
    uk_text_units(text, uk_span{0, static_cast<uk_index>(units.size())}, reinterpret_cast<uint16_t *>(units.data()));
    return units;
}

// The result converts to UTF-8 within the bound the interface promises.
void checkExport(const uk_value *text)
{
    uk_index length = uk_text_length(text);
    uk_index bound = uk_text_encoding_bound(length, UK_ENCODING_UTF8);
    std::vector<uint8_t> buffer(static_cast<size_t>(bound) + 1);
    uk_index used = -1;
    uk_index converted = uk_text_export(text, uk_span{0, length}, UK_ENCODING_UTF8, '?', 0, buffer.data(), bound, &used);
    if (converted != length || used < 0 || used > bound)
        fuzzing::fail("the formatted text did not convert within its bound");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const uint8_t *end = static_cast<const uint8_t *>(std::memchr(data, 0, size));
    size_t formatSize = end != nullptr ? static_cast<size_t>(end - data) : size;
    Pool pool(data + formatSize + (end != nullptr ? 1 : 0), size - formatSize - (end != nullptr ? 1 : 0));

    // The format as UTF-8, or as Latin-1 units when it is not UTF-8.
    uk_value *format = uk_text_create_utf8(nullptr, reinterpret_cast<const char *>(data), static_cast<uk_index>(formatSize));
    if (format == nullptr) {
        std::vector<uint16_t> units(data, data + formatSize);
        format = uk_text_create_units(nullptr, units.data(), static_cast<uk_index>(units.size()));
    }
    std::u16string formatUnits = unitsOf(format);

    std::vector<Conversion> conversions;
    Reading reading = readFormat(formatUnits, conversions);
    if (reading == Reading::tooLarge) {
        uk_value_drop(format);
        return 0;
    }
    Arguments arguments;
    bool extreme = false;
    if (reading == Reading::wellFormed) {
        for (const Conversion &conversion : conversions) {
            int64_t precision = conversion.precision;
            if (conversion.widthStar)
                arguments.add(starValue(pool, extreme));
            if (conversion.precisionStar) {
                int32_t star = starValue(pool, extreme);
                arguments.add(star);
                precision = star < 0 ? -1 : star;
            }
            addArgument(conversion, precision, pool, arguments);
        }
    }

    VaListTag tag{48, 176, arguments.place(), nullptr};
    va_list list;
    std::memcpy(&list, &tag, sizeof tag);
    uk_value *result = uk_text_create_formatted_list(nullptr, nullptr, format, list);

    if (reading == Reading::malformed && result != nullptr)
        fuzzing::fail("a malformed format gave a text");
    if (reading == Reading::wellFormed && !extreme && result == nullptr)
        fuzzing::fail("a well-formed format gave no text");
    if (result != nullptr) {
        if (formatUnits.find(u'%') == std::u16string::npos && unitsOf(result) != formatUnits)
            fuzzing::fail("a format without conversions did not give itself");
        checkExport(result);
    }
    uk_value_drop(result);
    uk_value_drop(format);
    return 0;
}
