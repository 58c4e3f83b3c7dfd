// This file keeps the handle slots: it takes, opens, closes and gives back
// slots, and pins the unnamed objects that handles name.
#include "Handles.h"

#include <mutex>
#include <new>

namespace namedmutex {

std::atomic<Slot *> chunks[kChunkCount];

namespace {

// The slot this thread freed last, kept for the next handle it makes: index +
// 1, or 0. Initial-exec: a fixed offset from the thread pointer instead of a
// call on every access; its few bytes come from the static TLS space that the
// dynamic linker keeps for libraries loaded at run time.
__attribute__((tls_model("initial-exec"))) thread_local std::uint32_t spareSlot = 0;
__attribute__((tls_model("initial-exec"))) thread_local bool spareSlotReturnsAtExit = false;

void pushFreeSlot(Tables &t, std::uint32_t index)
{
    assertTablesLocked(t);
    slotAt(index)->nextFree = t.firstFree;
    t.firstFree = index + 1;
}

// A thread that ends gives its spare slot to the others.
struct SpareSlotReturn {
    ~SpareSlotReturn()
    {
        if (spareSlot == 0)
            return;
        Tables &t = tables();
        std::lock_guard<TablesLock> guard(t.lock);
        pushFreeSlot(t, spareSlot - 1);
        spareSlot = 0;
    }
};

// A closed slot: this thread's spare, or free for all.
void giveBackSlot(std::uint32_t index, std::uint64_t generation, Tables *locked)
{
    if (generation == kLastGeneration)
        return;  // retired: its every value has been handed out
    if (spareSlot == 0) {
        if (!spareSlotReturnsAtExit) {
            static thread_local SpareSlotReturn returnAtExit;
            (void)&returnAtExit;
            spareSlotReturnsAtExit = true;
        }
        spareSlot = index + 1;
        return;
    }
    if (locked) {
        pushFreeSlot(*locked, index);
        return;
    }
    Tables &t = tables();
    std::lock_guard<TablesLock> guard(t.lock);
    pushFreeSlot(t, index);
}

// Tables locked: a free slot, or a new one; kNoSlot when none is left.
std::uint32_t takeSharedSlot(Tables &t)
{
    assertTablesLocked(t);
    if (t.firstFree != 0) {
        std::uint32_t index = t.firstFree - 1;
        t.firstFree = slotAt(index)->nextFree;
        return index;
    }
    if (t.slotsMade == kSlotLimit)
        return kNoSlot;
    std::uint32_t index = t.slotsMade;
    if (index % kSlotsPerChunk == 0) {
        Slot *chunk = new (std::nothrow) Slot[kSlotsPerChunk];
        if (!chunk)
            return kNoSlot;
        chunks[index / kSlotsPerChunk].store(chunk, std::memory_order_release);
    }
    ++t.slotsMade;
    return index;
}

}  // namespace

std::uint32_t takeSlot(Tables *locked)
{
    if (spareSlot != 0) {
        std::uint32_t index = spareSlot - 1;
        spareSlot = 0;
        return index;
    }
    if (locked)
        return takeSharedSlot(*locked);
    Tables &t = tables();
    std::lock_guard<TablesLock> guard(t.lock);
    return takeSharedSlot(t);
}

nm_handle openSlot(std::uint32_t index, Object *object)
{
    Slot *slot = slotAt(index);
    std::uint64_t generation = (slot->state.load(std::memory_order_relaxed) >> 2) + 1;
    slot->object.store(object, std::memory_order_release);
    slot->state.store(generation << 2 | (object->named ? 0 : kUnnamed) | kOpen, std::memory_order_release);
    return reinterpret_cast<nm_handle>(static_cast<std::uintptr_t>(((generation << kIndexBits) | index) << 2));
}

bool closeSlot(const HandleRef &ref, std::uint64_t state, Tables *locked)
{
    if (locked)
        assertTablesLocked(*locked);
    if (!ref.slot->state.compare_exchange_strong(state, ref.generation << 2, std::memory_order_acq_rel))
        return false;
    giveBackSlot(ref.index, ref.generation, locked);
    return true;
}

Object *pinUnnamed(Slot *slot, std::uint64_t state)
{
    Tables &t = tables();
    std::lock_guard<TablesLock> guard(t.lock);
    if (slot->state.load(std::memory_order_relaxed) != state)
        return nullptr;
    Object *object = slot->object.load(std::memory_order_relaxed);
    ++object->uses;
    return object;
}

Object *pinNamedWhileSweeping(Slot *slot, std::uint64_t state)
{
    // No sweep runs while the tables are locked, and none lets go of an
    // object whose handle is open.
    Tables &t = tables();
    std::lock_guard<TablesLock> guard(t.lock);
    if (slot->state.load(std::memory_order_acquire) != state)
        return nullptr;
    Object *object = slot->object.load(std::memory_order_relaxed);
    announce(object, object->binding);
    return object;
}

void unpinUnnamed(Object *object)
{
    Tables &t = tables();
    std::lock_guard<TablesLock> guard(t.lock);
    if (--object->uses == 0)
        retireUnnamed(t, object);
}

}  // namespace namedmutex
