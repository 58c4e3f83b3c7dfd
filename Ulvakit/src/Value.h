// This file defines the framework's values and the internal helpers that the
// portable sources share; nothing here is visible outside the library.
#pragma once

#include <Ulvakit/Ulvakit.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// Every value starts with this header. Immortal values (literal texts, the
// two booleans, the main bundle) ignore hold and drop.
struct uk_value {
    explicit uk_value(uk_kind valueKind, bool isImmortal = false) : kind(valueKind), immortal(isImmortal) {}
    virtual ~uk_value() = default;
    uk_value(const uk_value &) = delete;
    uk_value &operator=(const uk_value &) = delete;

    mutable std::atomic<int32_t> references{1};
    const uk_kind kind;
    const bool immortal;
};

struct uk_allocator {
    char unused;
};

namespace ulvakit {

// Deeper JSON is refused before it is converted, so that no input can exhaust
// the stack of a recursive conversion (also on 32-bit Windows).
constexpr int kMaximumDepth = 256;

// A text either owns its units or is a view over UTF-8 bytes that it does not
// copy; an ASCII view's units are its bytes, other views decode on demand.
struct Text final : uk_value {
    explicit Text(std::u16string ownUnits, bool isImmortal = false);
    Text(const uint8_t *viewBytes, uk_index viewByteCount, uk_index unitCount, bool isAscii, bool freeBytes,
         bool isImmortal);
    ~Text() override;

    uk_index length() const { return length_; }
    // Copies units [start, start + count) into out; the range must lie inside the text.
    void copyUnits(uk_index start, uk_index count, char16_t *out) const;
    std::u16string units() const;
    // The bytes of an ASCII view, else nullptr.
    const uint8_t *asciiBytes() const { return view_ && ascii_ ? bytes_ : nullptr; }
    // The units of a text that holds its own, else nullptr (a view decodes on demand).
    const char16_t *ownUnits() const { return view_ ? nullptr : own_.data(); }

private:
    std::u16string own_;
    const uint8_t *bytes_ = nullptr;
    uk_index byteCount_ = 0;
    uk_index length_ = 0;
    bool view_ = false;
    bool ascii_ = false;
    bool freeBytes_ = false;
};

struct Boolean final : uk_value {
    explicit Boolean(bool value) : uk_value(UK_KIND_BOOLEAN, true), truth(value) {}
    const bool truth;
};

struct Number final : uk_value {
    explicit Number(int64_t value) : uk_value(UK_KIND_NUMBER), isInteger(true), integer(value), real(0) {}
    explicit Number(double value) : uk_value(UK_KIND_NUMBER), isInteger(false), integer(0), real(value) {}
    const bool isInteger;
    const int64_t integer;
    const double real;
};

// Lists and maps hold one reference to each element.
struct List final : uk_value {
    explicit List(std::vector<uk_value *> values) : uk_value(UK_KIND_LIST), elements(std::move(values)) {}
    ~List() override;
    const std::vector<uk_value *> elements;
};

struct MapEntry {
    std::u16string keyUnits;
    uk_value *key;
    uk_value *value;
};

// Entries are kept in ascending order of their keys' units.
struct Map final : uk_value {
    explicit Map(std::vector<MapEntry> sortedEntries) : uk_value(UK_KIND_MAP), entries(std::move(sortedEntries)) {}
    ~Map() override;
    const MapEntry *find(const std::u16string &keyUnits) const;
    const std::vector<MapEntry> entries;
};

struct Bundle final : uk_value {
    Bundle(uk_value *infoMap, uk_value *identifierText)
        : uk_value(UK_KIND_BUNDLE, true), info(infoMap), identifier(identifierText)
    {
    }
    ~Bundle() override;
    uk_value *const info;        // the bundle file's object (a Map)
    uk_value *const identifier;  // borrowed from info, or nullptr
};

inline const Text *asText(const uk_value *value)
{
    return value != nullptr && value->kind == UK_KIND_TEXT ? static_cast<const Text *>(value) : nullptr;
}

// Builds a map from entries in any order (a later duplicate key replaces an
// earlier one); on failure drops what the entries hold and returns nullptr.
uk_value *makeMap(std::vector<MapEntry> entries);

// The description of a value as units ("(null)" for nullptr).
std::u16string describe(const uk_value *value);
// The shortest decimal text of a real that reads back as the same double.
std::string shortestReal(double real);

}  // namespace ulvakit
