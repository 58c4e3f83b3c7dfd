// This file finds the object of a name the process has opened before, by the
// name as it was spelt, without a lock.
//
// Contract: entries are added only with the tables locked (Tables.h) and only
// once their object is set; they are never removed or changed afterwards, so
// find() may run on any thread at any time, also while another thread adds.
// A name misses until it has been added.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

namespace namedmutex {

struct Object;

// A name after its scope's prefix, as the caller spelt it, hashed once.
struct NameKey {
    const char16_t *units = nullptr;
    std::size_t length = 0;
    std::size_t hash = 0;

    // One pass finds the length and the hash, four units to a step; a unit
    // is read only once the one before it was not the terminator.
    explicit NameKey(const char16_t *name);
    std::size_t bytes() const { return length * sizeof(char16_t); }
    bool operator==(const NameKey &other) const
    {
        return length == other.length && std::memcmp(units, other.units, bytes()) == 0;
    }
};
struct NameKeyHash {
    std::size_t operator()(const NameKey &key) const { return key.hash; }
};

// The key points into the entry's own copy, which a node keeps in place.
struct NameEntry {
    std::unique_ptr<char16_t[]> spelling;
    Object *object = nullptr;  // null while a thread makes it
};
using NameMap = std::unordered_map<NameKey, NameEntry, NameKeyHash>;
using Named = NameMap::value_type;

// Open addressing over map entries. A table that fills to half is replaced by
// one twice its size; the old one stays, since a reader may still be in it,
// and misses only what was added after it.
struct KnownTable {
    explicit KnownTable(std::size_t size) : mask(size - 1), entries(new std::atomic<const Named *>[size]()) {}
    std::size_t mask;
    std::size_t count = 0;  // tables locked
    std::unique_ptr<std::atomic<const Named *>[]> entries;
};

class KnownNames {
public:
    // The object of the name, or null when it has not been added.
    Object *find(const NameKey &key) const
    {
        const Named *named = findEntry(key);
        return named ? named->second.object : nullptr;
    }

    // The entry of the name, or null when it has not been added.
    const Named *findEntry(const NameKey &key) const
    {
        const KnownTable *table = current_.load(std::memory_order_acquire);
        if (!table)
            return nullptr;
        for (std::size_t i = key.hash & table->mask;; i = (i + 1) & table->mask) {
            const Named *named = table->entries[i].load(std::memory_order_acquire);
            if (!named)
                return nullptr;
            if (named->first.hash == key.hash && named->first == key)
                return named;
        }
    }

    // Tables locked; the entry's object is set.
    void add(const Named *named);

private:
    std::atomic<KnownTable *> current_{nullptr};
    std::vector<std::unique_ptr<KnownTable>> made_;  // tables locked
};

}  // namespace namedmutex
