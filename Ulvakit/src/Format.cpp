// This file contains the printf-style formatter of texts. The whole format is
// parsed and checked before any argument is read, so a malformed format reads
// no argument at all.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <type_traits>
#include <vector>

#include <TextLayer/Utf.h>
#include "Value.h"

using namespace ulvakit;

namespace {

// Builds a text from a printf-style format and a C argument list. The variadic entry point
// forwards to the va_list one, which hands a private copy of the list to a Formatter. Its run has
// parseFormat split the format into Pieces, then converts them in order, appending to one output
// string. Numbers go through snprintf, while characters, strings, values and pointers become
// UTF-16 here and are padded by pad. Reads advance one shared argument list, so a piece must take
// exactly the types its conversion names. A false from a step travels up and ends as a NULL
// result.
enum class Length { none, hh, h, l, ll, j, z, t, L };

// One conversion and the literal units before it.
struct Piece {
    // Half-open range of format units: "ab%d" gives 0 to 2, and two adjacent conversions leave the
    // second with an empty range.
    size_t literalStart = 0;
    size_t literalEnd = 0;
    bool minus = false, plus = false, space = false, hash = false, zero = false;
    // With a star, width stays at -1 until convert reads the argument and fills it in.
    bool widthStar = false;
    int32_t width = -1;  // -1: none
    bool precisionStar = false;
    int32_t precision = -1;  // -1: none
    Length length = Length::none;
    char16_t conversion = 0;
};

// Accepts ASCII digits only, whatever the locale.
bool isDigit(char16_t unit)
{
    return unit >= u'0' && unit <= u'9';
}

// Reads decimal digits from i and leaves i on the first unit after them. Having no digits is a
// success with value 0, which is how "%.f" gets precision 0, as in C.
bool parseNumber(const std::u16string &format, size_t &i, int32_t &value)
{
    int64_t number = 0;
    while (i < format.size() && isDigit(format[i])) {
        number = number * 10 + (format[i] - u'0');
        // Tested after each digit, so the 64-bit number cannot overflow. "2147483648" fails at its
        // last digit, when 214748364 * 10 + 8 passes 2147483647.
        if (number > INT32_MAX)
            return false;
        ++i;
    }
    value = static_cast<int32_t>(number);
    return true;
}

// Decides which type convert will later read with va_arg, so a letter or modifier admitted here
// needs a matching read there. "%" is absent because parseFormat handles it before calling this,
// and "n" falls to the default and is refused.
bool conversionAccepts(char16_t conversion, Length length)
{
    switch (conversion) {
    case u'd': case u'i': case u'u': case u'o': case u'x': case u'X':
        return length != Length::L;
    case u'c':
        return length == Length::none || length == Length::l;
    case u's': case u'S': case u'@': case u'p':
        return length == Length::none;
    case u'e': case u'E': case u'f': case u'F': case u'g': case u'G': case u'a': case u'A':
        // In C an "l" changes nothing for a floating conversion, so convert reads a plain double
        // for it.
        return length == Length::none || length == Length::l || length == Length::L;
    default:
        return false;
    }
}

// Splits the format into conversions; false for anything malformed: an unknown
// conversion, a length modifier that does not suit it, %n, positional
// arguments ("%1$d"), decorated "%%", or a "%" at the end.
bool parseFormat(const std::u16string &format, std::vector<Piece> &pieces, size_t &tailStart)
{
    // Marks the first unit that no piece covers yet. It moves past each accepted conversion, and
    // what is left at the end becomes the tail.
    size_t literalStart = 0;
    size_t i = 0;
    while (i < format.size()) {
        if (format[i] != u'%') {
            ++i;
            continue;
        }
        Piece piece;
        piece.literalStart = literalStart;
        piece.literalEnd = i;
        ++i;
        // Flags may repeat and come in any order. The continue in the default case skips the
        // increment, so i stays on the first unit that is not a flag.
        for (bool more = true; more && i < format.size();) {
            switch (format[i]) {
            case u'-': piece.minus = true; break;
            case u'+': piece.plus = true; break;
            case u' ': piece.space = true; break;
            case u'#': piece.hash = true; break;
            // A leading 0 is taken as a flag, so "%05d" means zero padding with width 5, not width
            // 05.
            case u'0': piece.zero = true; break;
            default: more = false; continue;
            }
            ++i;
        }
        bool decorated = piece.minus || piece.plus || piece.space || piece.hash || piece.zero;
        if (i < format.size() && format[i] == u'*') {
            piece.widthStar = true;
            ++i;
        } else if (i < format.size() && isDigit(format[i])) {
            if (!parseNumber(format, i, piece.width))
                return false;
            if (i < format.size() && format[i] == u'$')
                return false;
        }
        if (i < format.size() && format[i] == u'.') {
            ++i;
            if (i < format.size() && format[i] == u'*') {
                piece.precisionStar = true;
                ++i;
            } else if (!parseNumber(format, i, piece.precision)) {
                return false;
            }
        }
        if (i < format.size()) {
            char16_t unit = format[i];
            // At the end of the format, 0 stands for the absent unit and matches no modifier
            // letter.
            char16_t next = i + 1 < format.size() ? format[i + 1] : 0;
            if (unit == u'h') {
                piece.length = next == u'h' ? Length::hh : Length::h;
            } else if (unit == u'l') {
                piece.length = next == u'l' ? Length::ll : Length::l;
            } else if (unit == u'j') {
                piece.length = Length::j;
            } else if (unit == u'z') {
                piece.length = Length::z;
            } else if (unit == u't') {
                piece.length = Length::t;
            } else if (unit == u'L') {
                piece.length = Length::L;
            }
            if (piece.length == Length::hh || piece.length == Length::ll)
                i += 2;
            else if (piece.length != Length::none)
                i += 1;
        }
        // The steps above just stop at the end of the format and leave the failure to this test,
        // which catches "%", "%-5" and "%ll".
        if (i >= format.size())
            return false;
        piece.conversion = format[i++];
        if (piece.conversion == u'%') {
            // The -1 defaults matter here: "%.%" has precision 0 rather than none, and so is
            // refused.
            if (decorated || piece.widthStar || piece.width >= 0 || piece.precisionStar || piece.precision >= 0 ||
                piece.length != Length::none)
                return false;
        } else if (!conversionAccepts(piece.conversion, piece.length)) {
            return false;
        }
        pieces.push_back(piece);
        literalStart = i;
    }
    tailStart = literalStart;
    return true;
}

// Serves a single run: the output is not cleared and the argument list is not rewound. It holds a
// pointer to the list, because a list passed by value to a helper would be indeterminate for the
// next read.
class Formatter {
public:
    explicit Formatter(va_list *arguments) : arguments_(arguments) {}

    // After false the output may hold a partial text, so result is meaningful only after true.
    bool run(const std::u16string &format)
    {
        std::vector<Piece> pieces;
        size_t tailStart = 0;
        if (!parseFormat(format, pieces, tailStart))
            return false;
        // Room for the format and a few arguments, so that most messages grow once.
        out_.reserve(format.size() + 128);
        // The pieces are not const because convert writes the resolved star values into them.
        for (Piece &piece : pieces) {
            out_.append(format, piece.literalStart, piece.literalEnd - piece.literalStart);
            if (!convert(piece))
                return false;
        }
        out_.append(format, tailStart, std::string::npos);
        // Literal runs and numbers are appended without an exact length test of their own, so the
        // total is checked once here.
        return out_.size() <= INT32_MAX;
    }

    std::u16string &result() { return out_; }

private:
    // Resolves the stars, bounds the size, then reads and appends one argument by its conversion
    // letter. parseFormat has already vetted letter and modifier, so the default branch only backs
    // up that check.
    bool convert(Piece &piece)
    {
        // Arguments are read in C's order: width, precision, then the value.
        if (piece.widthStar) {
            int width = va_arg(*arguments_, int);
            if (width < 0) {
                // As in C, a negative star width means left alignment: -8 becomes the "-" flag
                // with width 8.
                piece.minus = true;
                // The negation of INT32_MIN does not fit in an int, so it is refused before the
                // sign change.
                if (width == INT32_MIN)
                    return false;
                width = -width;
            }
            piece.width = width;
        }
        if (piece.precisionStar) {
            int precision = va_arg(*arguments_, int);
            // A negative star precision counts as no precision, as in C.
            piece.precision = precision < 0 ? -1 : precision;
        }
        // Widths and precisions that would make the text longer than a text can be.
        int64_t reach = int64_t{piece.width > 0 ? piece.width : 0} + (piece.precision > 0 ? piece.precision : 0);
        // The sum is taken in 64 bits because two large 32-bit values would overflow. With an
        // empty output and no precision, width 2147482623 passes and 2147482624 is refused.
        if (reach > static_cast<int64_t>(INT32_MAX) - static_cast<int64_t>(out_.size()) - 1024)
            return false;

        switch (piece.conversion) {
        case u'%':
            out_.push_back(u'%');
            return true;
        case u'd': case u'i':
            // The value is already widened to long long, so "ll" fits whatever modifier the format
            // had. "#" is dropped for d, i and u because C leaves it undefined there.
            return printf(piece, readSigned(piece.length), "ll", false);
        case u'u':
            return printf(piece, readUnsigned(piece.length), "ll", false);
        case u'o': case u'x': case u'X':
            return printf(piece, readUnsigned(piece.length), "ll", true);
        case u'e': case u'E': case u'f': case u'F': case u'g': case u'G': case u'a': case u'A':
            if (piece.length == Length::L)
                return printf(piece, va_arg(*arguments_, long double), "L", true);
            return printf(piece, va_arg(*arguments_, double), "", true);
        case u'c':
            return pad(piece, characterText(piece.length));
        case u's':
            return pad(piece, utf8Argument(va_arg(*arguments_, const char *), piece.precision));
        case u'S':
            return pad(piece, unitsArgument(va_arg(*arguments_, const char16_t *), piece.precision));
        case u'@':
            // The precision cuts a finished description, unlike s and S, which stop reading their
            // argument early.
            return pad(piece, truncated(describe(va_arg(*arguments_, const uk_value *)), piece.precision));
        case u'p':
            return pad(piece, pointerText(va_arg(*arguments_, void *)));
        default:
            return false;
        }
    }

    // Variadic arguments narrower than int arrive promoted, so hh and h read an int and cast it
    // down: 300 under "%hhd" prints 44.
    long long readSigned(Length length)
    {
        switch (length) {
        case Length::hh: return static_cast<signed char>(va_arg(*arguments_, int));
        case Length::h: return static_cast<short>(va_arg(*arguments_, int));
        case Length::l: return va_arg(*arguments_, long);
        case Length::ll: return va_arg(*arguments_, long long);
        case Length::j: return va_arg(*arguments_, intmax_t);
        case Length::z: return va_arg(*arguments_, std::make_signed_t<size_t>);
        case Length::t: return va_arg(*arguments_, ptrdiff_t);
        default: return va_arg(*arguments_, int);
        }
    }

    // Follows the same promotion rule for unsigned types: 511 under "%hhx" is cut to 255 and
    // prints "ff". conversionAccepts keeps L away from both readers, so the default case means no
    // modifier.
    unsigned long long readUnsigned(Length length)
    {
        switch (length) {
        case Length::hh: return static_cast<unsigned char>(va_arg(*arguments_, unsigned int));
        case Length::h: return static_cast<unsigned short>(va_arg(*arguments_, unsigned int));
        case Length::l: return va_arg(*arguments_, unsigned long);
        case Length::ll: return va_arg(*arguments_, unsigned long long);
        case Length::j: return va_arg(*arguments_, uintmax_t);
        case Length::z: return va_arg(*arguments_, size_t);
        case Length::t: return va_arg(*arguments_, std::make_unsigned_t<ptrdiff_t>);
        default: return va_arg(*arguments_, unsigned int);
        }
    }

    // Numbers go through the C library with a rebuilt conversion: every "*"
    // resolved, the argument widened to the type the length names.
    template <typename T>
    bool printf(const Piece &piece, T value, const char *length, bool hashAllowed)
    {
        // Rebuilds the conversion with the original flags but a new length: "%-*hd" with a star
        // value of 6 becomes "%-6lld".
        std::string conversion = "%";
        if (piece.minus)
            conversion += '-';
        if (piece.plus)
            conversion += '+';
        if (piece.space)
            conversion += ' ';
        if (piece.hash && hashAllowed)
            conversion += '#';
        if (piece.zero)
            conversion += '0';
        if (piece.width >= 0)
            conversion += std::to_string(piece.width);
        if (piece.precision >= 0)
            conversion += "." + std::to_string(piece.precision);
        conversion += length;
        conversion += static_cast<char>(piece.conversion);

        char small[128];
        // snprintf returns the full length even when it truncates, so this call also measures. Up
        // to 127 characters fit; "%200d" needs the second call below.
        int size = std::snprintf(small, sizeof small, conversion.c_str(), value);
        if (size < 0)
            return false;
        if (static_cast<size_t>(size) < sizeof small) {
            // The decimal separator follows the C locale and need not be ASCII, so the output is
            // decoded as UTF-8 instead of being widened byte by byte.
            out_.append(textlayer::utf8ToUtf16Lenient(std::string(small, static_cast<size_t>(size))));
            return true;
        }
        // The extra byte holds the terminating NUL, which the resize below removes again.
        std::string large(static_cast<size_t>(size) + 1, '\0');
        if (std::snprintf(large.data(), large.size(), conversion.c_str(), value) != size)
            return false;
        large.resize(static_cast<size_t>(size));
        out_.append(textlayer::utf8ToUtf16Lenient(large));
        return true;
    }

    // Gives one unit, or two for a code point above U+FFFF. A zero argument is kept as a unit, not
    // taken as an end, and a plain c outside ASCII, such as 233, becomes U+FFFD.
    std::u16string characterText(Length length)
    {
        std::u16string text;
        if (length == Length::l) {
            // wint_t is promoted to int where it is narrower (16 bits on Windows).
            using WideArgument = std::conditional_t<(sizeof(wint_t) < sizeof(int)), int, wint_t>;
            uint32_t codePoint = static_cast<uint32_t>(va_arg(*arguments_, WideArgument));
            // appendUtf16 needs a valid scalar value. A negative argument has become a huge
            // unsigned number by now, so the upper bound catches it too.
            if (codePoint > 0x10FFFF || textlayer::isHighSurrogate(codePoint) || textlayer::isLowSurrogate(codePoint))
                codePoint = textlayer::kReplacementCharacter;
            textlayer::appendUtf16(text, codePoint);
        } else {
            int character = va_arg(*arguments_, int);
            text.push_back(character >= 0 && character < 0x80 ? static_cast<char16_t>(character)
                                                               : textlayer::kReplacementCharacter);
        }
        return text;
    }

    // Decodes no further than the precision needs, so that "%.3s" may point
    // at bytes that are not NUL-terminated.
    static std::u16string utf8Argument(const char *argument, int32_t precision)
    {
        // The precision applies to the placeholder as well: "%.3s" with NULL gives "(nu".
        if (argument == nullptr)
            return truncated(u"(null)", precision);
        const uint8_t *bytes = reinterpret_cast<const uint8_t *>(argument);
        const size_t limit = precision < 0 ? SIZE_MAX : static_cast<size_t>(precision);
        std::u16string text;
        // strnlen reads no further than the precision either.
        text.reserve(strnlen(argument, limit));
        // The limit counts UTF-16 units while i counts bytes. The limit is tested first, so no
        // further byte is read once the text is full.
        for (size_t i = 0; text.size() < limit && bytes[i] != 0;) {
            int32_t codePoint;
            size_t consumed = textlayer::decodeUtf8(bytes + i, SIZE_MAX, codePoint);
            size_t units = codePoint >= 0x10000 ? 2 : 1;
            // A character outside the basic plane needs two units: with limit 3 and two units
            // written, 2 + 2 exceeds 3, so it is left out whole.
            if (text.size() + units > limit)
                break;
            if (codePoint < 0)
                text.push_back(textlayer::kReplacementCharacter);
            else
                textlayer::appendUtf16(text, static_cast<char32_t>(codePoint));
            // At least 1 even for ill-formed bytes, so the loop moves forward.
            i += consumed;
        }
        return text;
    }

    // Copies units up to the NUL or the precision and replaces unpaired surrogates. One input unit
    // yields one output unit, so text.size() equals i at the top of the loop.
    static std::u16string unitsArgument(const char16_t *argument, int32_t precision)
    {
        if (argument == nullptr)
            return truncated(u"(null)", precision);
        const size_t limit = precision < 0 ? SIZE_MAX : static_cast<size_t>(precision);
        // This first pass only finds how much to reserve.
        size_t length = 0;
        while (length < limit && argument[length] != 0)
            ++length;
        std::u16string text;
        text.reserve(length);
        for (size_t i = 0; text.size() < limit && argument[i] != 0;) {
            char16_t unit = argument[i];
            if (textlayer::isHighSurrogate(unit)) {
                // A pair that would not fit whole is left out, without
                // looking past the precision.
                if (text.size() + 2 > limit)
                    break;
                // The unit at i is not the terminator, so without a precision the next one is at
                // worst the NUL; with one, the test above has shown that two units fit.
                if (textlayer::isLowSurrogate(argument[i + 1])) {
                    text.push_back(unit);
                    text.push_back(argument[i + 1]);
                    i += 2;
                    continue;
                }
                text.push_back(textlayer::kReplacementCharacter);
            } else {
                // A low surrogate that follows a high one was consumed with it above, so one met
                // here is unpaired.
                text.push_back(textlayer::isLowSurrogate(unit) ? textlayer::kReplacementCharacter : unit);
            }
            ++i;
        }
        return text;
    }

    // Cuts a text to precision units without splitting a surrogate pair.
    static std::u16string truncated(std::u16string text, int32_t precision)
    {
        if (precision < 0 || text.size() <= static_cast<size_t>(precision))
            return text;
        size_t cut = static_cast<size_t>(precision);
        // text[cut] exists because the text is longer than the precision. For "ab" plus one
        // surrogate pair and precision 3, text[2] is high and text[3] low, so the cut moves back
        // to 2.
        if (cut > 0 && textlayer::isHighSurrogate(text[cut - 1]) && textlayer::isLowSurrogate(text[cut]))
            --cut;
        text.resize(cut);
        return text;
    }

    // The C library's own "%p" output differs between platforms; these digits do not.
    static std::u16string pointerText(void *pointer)
    {
        static const char hex[] = "0123456789abcdef";
        uintptr_t address = reinterpret_cast<uintptr_t>(pointer);
        std::u16string digits;
        // The body runs once even for a null pointer, which gives "0x0".
        do {
            // Digits come lowest first, so each goes to the front: 0x1f yields "f", then "1f".
            digits.insert(digits.begin(), static_cast<char16_t>(hex[address & 0xF]));
            address >>= 4;
        } while (address != 0);
        return u"0x" + digits;
    }

    // Only width and "-" apply to the framework's own conversions; other flags are ignored.
    bool pad(const Piece &piece, const std::u16string &text)
    {
        // Subtracts only when the width is larger, since the unsigned difference would otherwise
        // wrap. Width 5 with "abc" gives 2 spaces, and the absent width -1 gives none.
        size_t padding = piece.width > 0 && static_cast<size_t>(piece.width) > text.size()
                             ? static_cast<size_t>(piece.width) - text.size()
                             : 0;
        // Tested before appending, so a refused piece adds nothing to the output.
        if (out_.size() + padding + text.size() > INT32_MAX)
            return false;
        if (!piece.minus)
            out_.append(padding, u' ');
        out_.append(text);
        if (piece.minus)
            out_.append(padding, u' ');
        return true;
    }

    va_list *arguments_;
    std::u16string out_;
};

}  // namespace

extern "C" {

UK_EXTERN(uk_value *) uk_text_create_formatted_list(uk_allocator *allocator, const uk_value *options,
                                                    const uk_value *format, va_list arguments)
{
    const Text *formatText = asText(format);
    // These refusals come before va_copy, so returning here leaves no list to end.
    if (allocator != UK_ALLOCATOR_DEFAULT || options != nullptr || formatText == nullptr)
        return nullptr;
    va_list copy;
    // Where va_list is an array type, the parameter is really a pointer and its address has the
    // wrong type for Formatter. The local copy has the right one.
    va_copy(copy, arguments);
    uk_value *result = nullptr;
    try {
        Formatter formatter(&copy);
        if (formatter.run(formatText->units()))
            result = new Text(std::move(formatter.result()));
    } catch (...) {
        // Allocation failures in the strings and the vector arrive as exceptions, which must not
        // cross the C interface.
        result = nullptr;
    }
    // Success, refusal and exception all pass through here, because a va_copy must be matched by
    // va_end in the same function.
    va_end(copy);
    return result;
}

// Adds only the va_start and va_end pair; the checks are those of the list function.
UK_EXTERN(uk_value *) uk_text_create_formatted(uk_allocator *allocator, const uk_value *options,
                                               const uk_value *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    uk_value *result = uk_text_create_formatted_list(allocator, options, format, arguments);
    va_end(arguments);
    return result;
}

}  // extern "C"
