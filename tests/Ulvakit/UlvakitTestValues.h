// Framework values in the tests: owned references that drop themselves, and
// texts read back as UTF-16 units or UTF-8.
#pragma once

#include <Ulvakit/Ulvakit.h>

#include <memory>
#include <string>

#include "TestSupport.h"

namespace uktest {

struct Dropper {
    void operator()(uk_value *value) const { uk_value_drop(value); }
};
using Value = std::unique_ptr<uk_value, Dropper>;

inline std::u16string unitsOf(const uk_value *text)
{
    std::u16string units(static_cast<size_t>(uk_text_length(text)), u'\0');
    uk_text_units(text, uk_span{0, static_cast<uk_index>(units.size())}, reinterpret_cast<uint16_t *>(units.data()));
    return units;
}

inline std::string utf8Of(const uk_value *text)
{
    return tqtest::utf8(unitsOf(text));
}

// A new text from UTF-8 (nullptr when it is not UTF-8).
inline Value text(const std::string &utf8)
{
    return Value(uk_text_create_utf8(UK_ALLOCATOR_DEFAULT, utf8.data(), static_cast<uk_index>(utf8.size())));
}

inline Value units(const std::u16string &units)
{
    return Value(uk_text_create_units(UK_ALLOCATOR_DEFAULT, reinterpret_cast<const uint16_t *>(units.data()),
                                      static_cast<uk_index>(units.size())));
}

inline Value json(const std::string &text)
{
    return Value(uk_value_create_from_json(text.data(), text.size()));
}

inline std::string describe(const uk_value *value)
{
    Value description(uk_value_copy_description(value));
    return utf8Of(description.get());
}

}  // namespace uktest
