// This file hashes names and adds them to the table that finds them without a lock.
#include "KnownNames.h"

#include <cassert>

namespace namedmutex {

namespace {

// The caller makes sure the table has room: there is no check for a full table, and the probe ends
// only at an empty entry. Nor is there a check for a name already present.
void place(KnownTable &table, const Named *named)
{
    std::size_t i = named->first.hash & table.mask;
    while (table.entries[i].load(std::memory_order_relaxed))
        i = (i + 1) & table.mask;
    // Pairs with the acquire load in findEntry(): a reader that sees the pointer also sees the key
    // and object behind it.
    table.entries[i].store(named, std::memory_order_release);
    ++table.count;
}

}  // namespace

NameKey::NameKey(const char16_t *name) : units(name)
{
    std::uint64_t h = 0x243F6A8885A308D3u;
    auto mix = [&h](std::uint64_t word) {
        h = (h ^ word) * 0x9E3779B97F4A7C15u;
        h ^= h >> 32;
    };
    for (;;) {
        std::uint64_t word = units[length];
        if (!word)
            break;
        std::uint64_t unit = units[length + 1];
        if (!unit) {
            mix(word);
            length += 1;
            break;
        }
        // The first unit takes the lowest bits: "ab" is mixed as the single word 0x00620061.
        word |= unit << 16;
        unit = units[length + 2];
        if (!unit) {
            mix(word);
            length += 2;
            break;
        }
        word |= unit << 32;
        unit = units[length + 3];
        if (!unit) {
            mix(word);
            length += 3;
            break;
        }
        mix(word | unit << 48);
        length += 4;
    }
    // The length tells "a" from "a" followed by nothing in a step.
    h ^= length;
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDu;
    h ^= h >> 33;
    hash = static_cast<std::size_t>(h);
}

void KnownNames::add(const Named *named)
{
    assert(named->second.object && "only names whose object is made are added");
    KnownTable *table = current_.load(std::memory_order_relaxed);
    // At least half the entries stay empty, so every probe ends. With 64 entries the 32nd name
    // still fits (32 * 2 = 64); the 33rd (66 > 64) moves all to 128.
    if (!table || (table->count + 1) * 2 > table->mask + 1) {
        auto bigger = std::make_unique<KnownTable>(table ? (table->mask + 1) * 2 : 64);
        if (table)
            for (std::size_t i = 0; i <= table->mask; ++i)
                if (const Named *old = table->entries[i].load(std::memory_order_relaxed))
                    place(*bigger, old);
        made_.push_back(std::move(bigger));
        table = made_.back().get();
        place(*table, named);
        // Published only once filled, so no reader misses an older name during the move.
        current_.store(table, std::memory_order_release);
        return;
    }
    place(*table, named);
}

}  // namespace namedmutex
