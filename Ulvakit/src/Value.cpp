// This file contains reference counting and the booleans, numbers, lists,
// maps and bundles of the framework.
#include "Value.h"

#include <algorithm>
#include <new>

using namespace ulvakit;

namespace {

// Implements the values other than texts and the reference counting they share. Each accessor
// checks for null and for the kind before it casts, and answers a mismatch with 0 or nullptr.
// Accessors that return a contained value lend it without adding a reference, so it stays usable
// while its container lives or after uk_value_hold. Dropping the last reference runs the
// destructor, which in turn drops what the value contains. Lists and maps do not change once
// built, and lookups rely on the key order that makeMap sets up.
Boolean trueValue(true);
Boolean falseValue(false);
uk_allocator noAllocator{};

}  // namespace

List::~List()
{
    for (uk_value *element : elements)
        uk_value_drop(element);
}

Map::~Map()
{
    for (const MapEntry &entry : entries) {
        uk_value_drop(entry.key);
        uk_value_drop(entry.value);
    }
}

const MapEntry *Map::find(const std::u16string &keyUnits) const
{
    // A binary search, correct only because entries are sorted by the same unit comparison. It
    // yields the first key not less than the one sought, hence the equality test after it.
    auto found = std::lower_bound(entries.begin(), entries.end(), keyUnits,
                                  [](const MapEntry &entry, const std::u16string &key) { return entry.keyUnits < key; });
    return found != entries.end() && found->keyUnits == keyUnits ? &*found : nullptr;
}

Bundle::~Bundle()
{
    // The identifier is borrowed from info, so dropping it as well would release it twice.
    uk_value_drop(info);
}

// Takes over the references held by the entries. Equal keys end up side by side after sorting and
// are then merged in place: b, a, b becomes a, b, b, and the second b replaces the first, leaving
// two entries.
uk_value *ulvakit::makeMap(std::vector<MapEntry> entries)
{
    // A stable sort keeps duplicates in their order, so the last one wins.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const MapEntry &a, const MapEntry &b) { return a.keyUnits < b.keyUnits; });
    size_t kept = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (kept > 0 && entries[kept - 1].keyUnits == entries[i].keyUnits) {
            uk_value_drop(entries[kept - 1].key);
            uk_value_drop(entries[kept - 1].value);
            entries[kept - 1] = std::move(entries[i]);
        } else {
            // Avoids moving an entry onto itself, which could lose its key units.
            if (kept != i)
                entries[kept] = std::move(entries[i]);
            ++kept;
        }
    }
    // The tail holds leftovers whose pointers were moved forward or already dropped, so it is
    // erased without dropping anything.
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(kept), entries.end());
    Map *map = new (std::nothrow) Map(std::move(entries));
    // When the allocation fails the vector has not been moved from, so its entries can still be
    // dropped here.
    if (map == nullptr) {
        for (const MapEntry &entry : entries) {
            uk_value_drop(entry.key);
            uk_value_drop(entry.value);
        }
    }
    return map;
}

extern "C" {

// Only the address matters: it is a marker to compare against, and nothing is allocated through
// it.
UK_EXTERN(uk_allocator *) uk_allocator_none(void)
{
    return &noAllocator;
}

UK_EXTERN(uk_value *) uk_value_hold(uk_value *value)
{
    // Relaxed order is enough because the caller already has access to a live value; a new value
    // starts with a count of 1, owned by its creator.
    if (value != nullptr && !value->immortal)
        value->references.fetch_add(1, std::memory_order_relaxed);
    return value;
}

UK_EXTERN(void) uk_value_drop(uk_value *value)
{
    if (value == nullptr || value->immortal)
        return;
    // The last holder must see every other holder's writes before freeing.
    if (value->references.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete value;
}

UK_EXTERN(uk_kind) uk_value_kind(const uk_value *value)
{
    return value != nullptr ? value->kind : static_cast<uk_kind>(0);
}

// Returns one of two shared immortal objects, so the caller has nothing to drop.
UK_EXTERN(uk_value *) uk_boolean_get(uk_bool truth)
{
    return truth ? &trueValue : &falseValue;
}

UK_EXTERN(uk_bool) uk_boolean_truth(const uk_value *boolean)
{
    return boolean != nullptr && boolean->kind == UK_KIND_BOOLEAN && static_cast<const Boolean *>(boolean)->truth;
}

UK_EXTERN(uk_value *) uk_number_create_integer(uk_allocator *allocator, int64_t integer)
{
    if (allocator != UK_ALLOCATOR_DEFAULT)
        return nullptr;
    return new (std::nothrow) Number(integer);
}

UK_EXTERN(uk_value *) uk_number_create_real(uk_allocator *allocator, double real)
{
    if (allocator != UK_ALLOCATOR_DEFAULT)
        return nullptr;
    return new (std::nothrow) Number(real);
}

// Succeeds only for a number created as an integer: a real 3.0 returns 0 and leaves the output
// untouched.
UK_EXTERN(uk_bool) uk_number_integer(const uk_value *number, int64_t *integer)
{
    if (number == nullptr || number->kind != UK_KIND_NUMBER || !static_cast<const Number *>(number)->isInteger)
        return 0;
    if (integer != nullptr)
        *integer = static_cast<const Number *>(number)->integer;
    return 1;
}

UK_EXTERN(uk_bool) uk_number_real(const uk_value *number, double *real)
{
    if (number == nullptr || number->kind != UK_KIND_NUMBER)
        return 0;
    const Number *n = static_cast<const Number *>(number);
    // Integers beyond 2^53 may be rounded: 9007199254740993 reads as 9007199254740992.
    if (real != nullptr)
        *real = n->isInteger ? static_cast<double>(n->integer) : n->real;
    return 1;
}

UK_EXTERN(uk_index) uk_list_count(const uk_value *list)
{
    if (list == nullptr || list->kind != UK_KIND_LIST)
        return 0;
    return static_cast<uk_index>(static_cast<const List *>(list)->elements.size());
}

UK_EXTERN(uk_value *) uk_list_get(const uk_value *list, uk_index index)
{
    if (list == nullptr || list->kind != UK_KIND_LIST || index < 0)
        return nullptr;
    const auto &elements = static_cast<const List *>(list)->elements;
    return static_cast<size_t>(index) < elements.size() ? elements[static_cast<size_t>(index)] : nullptr;
}

UK_EXTERN(uk_index) uk_map_count(const uk_value *map)
{
    if (map == nullptr || map->kind != UK_KIND_MAP)
        return 0;
    return static_cast<uk_index>(static_cast<const Map *>(map)->entries.size());
}

// The value is borrowed. A missing key, a key that is not a text and a lack of memory while
// copying the key's units all give nullptr.
UK_EXTERN(uk_value *) uk_map_get(const uk_value *map, const uk_value *key)
{
    const Text *keyText = asText(key);
    if (map == nullptr || map->kind != UK_KIND_MAP || keyText == nullptr)
        return nullptr;
    try {
        const MapEntry *entry = static_cast<const Map *>(map)->find(keyText->units());
        return entry != nullptr ? entry->value : nullptr;
    } catch (...) {
        return nullptr;
    }
}

// Indexes follow the ascending order of the keys' units, not the order in which entries were given
// to makeMap.
UK_EXTERN(uk_value *) uk_map_key_at(const uk_value *map, uk_index index)
{
    if (map == nullptr || map->kind != UK_KIND_MAP || index < 0)
        return nullptr;
    const auto &entries = static_cast<const Map *>(map)->entries;
    return static_cast<size_t>(index) < entries.size() ? entries[static_cast<size_t>(index)].key : nullptr;
}

UK_EXTERN(uk_value *) uk_bundle_get_identifier(const uk_value *bundle)
{
    if (bundle == nullptr || bundle->kind != UK_KIND_BUNDLE)
        return nullptr;
    return static_cast<const Bundle *>(bundle)->identifier;
}

}  // extern "C"
