// This file hashes names and adds them to, and removes them from, the table
// that finds them without a lock.
#include "KnownNames.h"

#include <cassert>

namespace namedmutex {

namespace {

// Puts the object at the head of its bucket's chain: its link is set before
// the head that publishes it.
void chain(KnownBuckets &buckets, Object *object)
{
    std::atomic<Object *> &head = buckets.heads[object->key.hash & buckets.mask];
    object->nextKnown.store(head.load(std::memory_order_relaxed), std::memory_order_relaxed);
    object->keyHash.store(object->key.hash, std::memory_order_relaxed);
    head.store(object, std::memory_order_release);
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

void KnownNames::add(Object *object)
{
    assert(usable(object->binding.load(std::memory_order_relaxed)) && "only bound objects are added");
    KnownBuckets *buckets = current_.load(std::memory_order_relaxed);
    if (!buckets || count_ + 1 > buckets->mask + 1) {
        // Every known object is chained anew in the bigger array; readers
        // still in the old one may miss meanwhile.
        auto bigger = std::make_unique<KnownBuckets>(buckets ? (buckets->mask + 1) * 2 : 64);
        if (buckets)
            for (std::size_t i = 0; i <= buckets->mask; ++i) {
                Object *each = buckets->heads[i].load(std::memory_order_relaxed);
                while (each) {
                    Object *next = each->nextKnown.load(std::memory_order_relaxed);
                    chain(*bigger, each);
                    each = next;
                }
            }
        made_.push_back(std::move(bigger));
        buckets = made_.back().get();
        current_.store(buckets, std::memory_order_release);
    }
    chain(*buckets, object);
    ++count_;
}

void KnownNames::remove(Object *object)
{
    KnownBuckets *buckets = current_.load(std::memory_order_relaxed);
    if (!buckets)
        return;
    // The removed object keeps its link: a reader standing on it goes on
    // along the chain.
    std::atomic<Object *> *link = &buckets->heads[object->key.hash & buckets->mask];
    for (Object *each = link->load(std::memory_order_relaxed); each;
         link = &each->nextKnown, each = link->load(std::memory_order_relaxed))
        if (each == object) {
            link->store(object->nextKnown.load(std::memory_order_relaxed), std::memory_order_release);
            --count_;
            return;
        }
}

}  // namespace namedmutex
