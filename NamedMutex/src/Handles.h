// This file hands out handle values and turns them back into objects.
//
// Contract: a handle value is a slot index and the slot's generation, shifted
// left by two (so values look like the Windows kernel's, multiples of four,
// and null is never one). A slot's generation grows each time it is handed
// out, and a slot whose generations are used up is never handed out again, so
// no value is ever valid twice. Slots live in chunks that are never freed: a
// handle is checked, even while another thread closes it, by reading its
// slot's state without a lock (a named handle's object is announced while it
// is used: Uses.h). A closed slot goes first to the thread that
// closed it (its spare), so that a close and the next create need no lock; a
// thread that ends gives its spare back to the tables.
#pragma once

#include <atomic>
#include <cstdint>

#include "NamedMutex/NamedMutex.h"
#include "Tables.h"

namespace namedmutex {

constexpr unsigned kValueBits = sizeof(std::uintptr_t) * 8;
// 2^24 handles open at once in a 64-bit process, 2^38 uses of each slot.
constexpr unsigned kIndexBits = kValueBits == 64 ? 24 : 14;
constexpr unsigned kGenerationBits = kValueBits - 2 - kIndexBits;
constexpr std::uint64_t kLastGeneration = (std::uint64_t(1) << kGenerationBits) - 1;
constexpr std::uint32_t kSlotLimit = std::uint32_t(1) << kIndexBits;
constexpr std::uint32_t kSlotsPerChunk = 1024;
constexpr std::uint32_t kChunkCount = kSlotLimit / kSlotsPerChunk;
constexpr std::uint32_t kNoSlot = 0xFFFFFFFFu;

// Slot state: generation << 2 | kUnnamed | kOpen. Opened only by the thread
// that took the free slot, closed by a compare-and-swap that one closer wins
// (unnamed slots with the tables locked, for their use counts); read without
// a lock.
constexpr std::uint64_t kOpen = 1;
constexpr std::uint64_t kUnnamed = 2;

struct Slot {
    std::atomic<std::uint64_t> state{0};
    // Written before the state that opens the slot.
    std::atomic<Object *> object{nullptr};
    std::uint32_t nextFree = 0;  // index + 1 of the next free slot; tables locked
};

// Zero before any code runs, and never destroyed.
extern std::atomic<Slot *> chunks[kChunkCount];

struct HandleRef {
    Slot *slot = nullptr;
    std::uint32_t index = 0;
    std::uint64_t generation = 0;
};

inline Slot *slotAt(std::uint32_t index)
{
    Slot *chunk = chunks[index / kSlotsPerChunk].load(std::memory_order_acquire);
    return chunk ? chunk + index % kSlotsPerChunk : nullptr;
}

// The slot a value would name; null for a value never handed out.
inline HandleRef decode(nm_handle handle)
{
    HandleRef ref;
    std::uintptr_t value = reinterpret_cast<std::uintptr_t>(handle);
    if (value & 3)
        return ref;
    value >>= 2;
    ref.generation = static_cast<std::uint64_t>(value >> kIndexBits);
    ref.index = static_cast<std::uint32_t>(value & (kSlotLimit - 1));
    if (ref.generation != 0)
        ref.slot = slotAt(ref.index);
    return ref;
}

inline bool opens(std::uint64_t state, std::uint64_t generation)
{
    return (state & kOpen) != 0 && (state >> 2) == generation;
}

// A slot for a new handle: this thread's spare one, else one from the tables
// (`locked` is the tables when the caller holds their lock); kNoSlot when none
// is left.
std::uint32_t takeSlot(Tables *locked);

// Opens a slot that the caller took: the new handle. An unnamed object's use
// count is the caller's (tables locked).
nm_handle openSlot(std::uint32_t index, Object *object);

// Closes an open handle's slot: false when another thread closed it first.
// `locked` as for takeSlot.
bool closeSlot(const HandleRef &ref, std::uint64_t state, Tables *locked);

Object *pinUnnamed(Slot *slot, std::uint64_t state) __attribute__((noinline));
void unpinUnnamed(Object *object) __attribute__((noinline));

Object *pinNamedWhileSweeping(Slot *slot, std::uint64_t state) __attribute__((noinline));

// The object of an open handle, kept from being freed (unnamed) or let go
// (named, Sweep.h) until unpin. A named one is announced (Uses.h) and found
// without a lock; while a sweep is deciding on it, under the lock.
__attribute__((always_inline)) inline Object *pin(nm_handle handle)
{
    HandleRef ref = decode(handle);
    if (!ref.slot)
        return nullptr;
    std::uint64_t state = ref.slot->state.load(std::memory_order_acquire);
    if (!opens(state, ref.generation))
        return nullptr;
    if (state & kUnnamed)
        return pinUnnamed(ref.slot, state);
    Object *object = ref.slot->object.load(std::memory_order_acquire);
    const std::uint64_t binding = announce(object, object->binding);
    // A slot closed, and perhaps handed out again, after its state was read
    // may have given another handle's object; the state's generation never
    // comes back, so an unchanged state was open all along.
    if (__builtin_expect(ref.slot->state.load(std::memory_order_acquire) == state && usable(binding), 1))
        return object;
    withdraw();
    if (ref.slot->state.load(std::memory_order_acquire) != state)
        return nullptr;
    return pinNamedWhileSweeping(ref.slot, state);
}

inline void unpin(Object *object)
{
    if (object->named)
        withdraw();
    else
        unpinUnnamed(object);
}

}  // namespace namedmutex
