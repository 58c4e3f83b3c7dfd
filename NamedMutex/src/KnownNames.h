// This file finds the object of a name the process has opened, by the name
// as it was spelt, without a lock.
//
// Contract: names are added and removed only with the tables locked (Tables.h),
// and only bound objects are in it. find() may run on any thread at any time,
// also while another thread adds or removes: it returns an object that this
// thread has announced (Uses.h) and seen usable and bound to the name, or
// null with nothing announced. A name may miss while it is being added or
// removed, or while the table grows; the caller then asks under the lock.
//
// Names are chained per bucket through their Objects, which are type-stable
// (Object.h): a reader that stands on an Object let go meanwhile reads memory
// that is still an Object, and one that wandered into another bucket's chain
// notices by the hash and misses. A grown bucket array replaces the old one,
// which stays (a reader may still be in it); each is twice the one before, so
// all of them together take less than twice the largest.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "Object.h"
#include "Uses.h"

namespace namedmutex {

struct KnownBuckets {
    explicit KnownBuckets(std::size_t size) : mask(size - 1), heads(new std::atomic<Object *>[size]()) {}
    std::size_t mask;
    std::unique_ptr<std::atomic<Object *>[]> heads;
};

class KnownNames {
public:
    // The bound object of the name, announced by this thread; null when none
    // is found.
    Object *find(const NameKey &key) const
    {
        const KnownBuckets *buckets = current_.load(std::memory_order_acquire);
        if (!buckets)
            return nullptr;
        const std::size_t bucket = key.hash & buckets->mask;
        Object *object = buckets->heads[bucket].load(std::memory_order_acquire);
        for (int step = 0; object && step < kLongestWalk; ++step) {
            const std::size_t hash = object->keyHash.load(std::memory_order_relaxed);
            if ((hash & buckets->mask) != bucket)
                return nullptr;  // let go and chained elsewhere meanwhile
            if (hash == key.hash) {
                if (usable(announce(object, object->binding)) && object->key == key)
                    return object;
                withdraw();
            }
            object = object->nextKnown.load(std::memory_order_acquire);
        }
        return nullptr;
    }

    // Tables locked; the object is made and bound, its key set.
    void add(Object *object);
    // Tables locked.
    void remove(Object *object);

private:
    // Chains are short (a bucket per name); a walk this long has wandered.
    static constexpr int kLongestWalk = 64;
    std::atomic<KnownBuckets *> current_{nullptr};
    std::size_t count_ = 0;                          // tables locked
    std::vector<std::unique_ptr<KnownBuckets>> made_;  // tables locked
};

}  // namespace namedmutex
