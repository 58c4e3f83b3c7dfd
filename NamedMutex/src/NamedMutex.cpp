// This file implements the mutex operations: the process's tables of handles
// and of the objects it has opened, and the waits on their robust mutexes.
#include "NamedMutex/NamedMutex.h"

#include <errno.h>
#include <linux/futex.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Names.h"
#include "ObjectFile.h"

#if defined(__SANITIZE_THREAD__)
#define NM_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define NM_THREAD_SANITIZER 1
#endif
#endif
#if defined(NM_THREAD_SANITIZER)
#include <sanitizer/tsan_interface.h>
#endif

using namespace nm_internal;

namespace {

// One per named object for the life of the process, shared by all its
// handles: a thread may own or wait on a mutex after closing its handle, and
// a robust mutex must be unlocked at the address it was locked at.
struct Object {
    pthread_mutex_t *mutex = nullptr;
    bool named = false;
    // Unnamed objects only: open handles plus calls in progress.
    std::size_t uses = 0;
    pthread_mutex_t ownMutex;
};

// ------------------------------------------------------------ handle slots
// A handle value is a slot index and the slot's generation, shifted left by
// two (so values look like the Windows kernel's, multiples of four, and null
// is never one). A slot's generation grows each time it is handed out, and a
// slot whose generations are used up is never handed out again, so no value
// is ever valid twice. Slots live in chunks that are never freed: a handle
// is checked, even while another thread closes it, by reading its slot's
// state without a lock.
constexpr unsigned kValueBits = sizeof(std::uintptr_t) * 8;
// 2^24 handles open at once in a 64-bit process, 2^38 uses of each slot.
constexpr unsigned kIndexBits = kValueBits == 64 ? 24 : 14;
constexpr unsigned kGenerationBits = kValueBits - 2 - kIndexBits;
constexpr std::uint64_t kLastGeneration = (std::uint64_t(1) << kGenerationBits) - 1;
constexpr std::uint32_t kSlotLimit = std::uint32_t(1) << kIndexBits;
constexpr std::uint32_t kSlotsPerChunk = 1024;
constexpr std::uint32_t kChunkCount = kSlotLimit / kSlotsPerChunk;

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
std::atomic<Slot *> chunks[kChunkCount];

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

bool opens(std::uint64_t state, std::uint64_t generation)
{
    return (state & kOpen) != 0 && (state >> 2) == generation;
}

// A name after its scope's prefix, as the caller spelt it, hashed once.
struct NameKey {
    const char16_t *units = nullptr;
    std::size_t length = 0;
    std::size_t hash = 0;

    // One pass finds the length and the hash, four units to a step; a unit
    // is read only once the one before it was not the terminator.
    explicit NameKey(const char16_t *name) : units(name)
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

// The names whose objects are made, found without a lock: open addressing
// over map entries, which are never removed or changed once their object is
// set. A table that fills to half is replaced by one twice its size; the old
// one stays, since a reader may still be in it, and misses only what was
// added after it.
struct KnownTable {
    explicit KnownTable(std::size_t size) : mask(size - 1), entries(new std::atomic<const Named *>[size]()) {}
    std::size_t mask;
    std::size_t count = 0;  // tables locked
    std::unique_ptr<std::atomic<const Named *>[]> entries;
};

struct KnownNames {
    std::atomic<KnownTable *> current{nullptr};
    std::vector<std::unique_ptr<KnownTable>> made;  // tables locked

    Object *find(const NameKey &key) const
    {
        const KnownTable *table = current.load(std::memory_order_acquire);
        if (!table)
            return nullptr;
        for (std::size_t i = key.hash & table->mask;; i = (i + 1) & table->mask) {
            const Named *named = table->entries[i].load(std::memory_order_acquire);
            if (!named)
                return nullptr;
            if (named->first.hash == key.hash && named->first == key)
                return named->second.object;
        }
    }

    // Tables locked; the entry's object is set.
    void add(const Named *named)
    {
        KnownTable *table = current.load(std::memory_order_relaxed);
        if (!table || (table->count + 1) * 2 > table->mask + 1) {
            auto bigger = std::make_unique<KnownTable>(table ? (table->mask + 1) * 2 : 64);
            if (table)
                for (std::size_t i = 0; i <= table->mask; ++i)
                    if (const Named *old = table->entries[i].load(std::memory_order_relaxed))
                        place(*bigger, old);
            made.push_back(std::move(bigger));
            table = made.back().get();
            place(*table, named);
            current.store(table, std::memory_order_release);
            return;
        }
        place(*table, named);
    }

private:
    static void place(KnownTable &table, const Named *named)
    {
        std::size_t i = named->first.hash & table.mask;
        while (table.entries[i].load(std::memory_order_relaxed))
            i = (i + 1) & table.mask;
        table.entries[i].store(named, std::memory_order_release);
        ++table.count;
    }
};

struct Tables {
    std::mutex lock;
    // Signalled when a name's object is ready or its making failed.
    std::condition_variable objectReady;
    NameMap names[2];  // local, global
    KnownNames known[2];
    // Unnamed objects without handles whose mutex a thread still owns; freed
    // once that thread has ended.
    std::vector<Object *> unnamedStillOwned;
    std::uint32_t firstFree = 0;  // index + 1 of a free slot, 0 for none
    std::uint32_t slotsMade = 0;
};

Tables &tables();

void lockTablesForFork() { tables().lock.lock(); }
void unlockTablesAfterFork() { tables().lock.unlock(); }
void resetTablesInChild()
{
    Tables &t = tables();
    // The threads that were making objects, or waiting for them, exist only
    // in the parent.
    for (NameMap &names : t.names)
        for (auto it = names.begin(); it != names.end();)
            it = it->second.object ? std::next(it) : names.erase(it);
    new (&t.objectReady) std::condition_variable;
    t.lock.unlock();
}

Tables &tables()
{
    // Never destroyed: other threads may still call in while the process exits.
    static Tables *instance = [] {
        Tables *made = new Tables;
        ::pthread_atfork(lockTablesForFork, unlockTablesAfterFork, resetTablesInChild);
        return made;
    }();
    return *instance;
}

// Initial-exec, like the spare slot below: a fixed offset from the thread
// pointer instead of a call on every access. Their few bytes come from the
// static TLS space that the dynamic linker keeps for libraries loaded at run
// time.
__attribute__((tls_model("initial-exec"))) thread_local std::uint32_t lastError = NM_ERROR_SUCCESS;

// The futex word of a robust mutex holds its owner's thread id (kernel ABI);
// the kernel clears it, setting FUTEX_OWNER_DIED, when the owner ends.
bool ownedByNobody(pthread_mutex_t *mutex)
{
    return (__atomic_load_n(&mutex->__data.__lock, __ATOMIC_ACQUIRE) & FUTEX_TID_MASK) == 0;
}

// ------------------------------------------------------------ ThreadSanitizer
// ThreadSanitizer does not intercept pthread_mutex_clocklock, and does not
// know that a thread that ends hands its robust mutexes on. The timed wait is
// annotated as a try-lock, and a thread that ends releases, in the sanitizer's
// model, what it still owns, as the kernel does.
#if defined(NM_THREAD_SANITIZER)
struct OwnedMutexes {
    std::vector<pthread_mutex_t *> owned;  // once per acquisition
    ~OwnedMutexes()
    {
        for (auto it = owned.rbegin(); it != owned.rend(); ++it) {
            __tsan_mutex_pre_unlock(*it, 0);
            __tsan_mutex_post_unlock(*it, 0);
        }
    }
};
thread_local OwnedMutexes ownedMutexes;

void noteAcquired(pthread_mutex_t *mutex) { ownedMutexes.owned.push_back(mutex); }
void noteReleased(pthread_mutex_t *mutex)
{
    auto &owned = ownedMutexes.owned;
    auto it = std::find(owned.rbegin(), owned.rend(), mutex);
    if (it != owned.rend())
        owned.erase(std::next(it).base());
}
void beforeTimedLock(pthread_mutex_t *mutex) { __tsan_mutex_pre_lock(mutex, __tsan_mutex_try_lock); }
void afterTimedLock(pthread_mutex_t *mutex, int result)
{
    bool acquired = result == 0 || result == EOWNERDEAD;
    __tsan_mutex_post_lock(mutex, __tsan_mutex_try_lock | (acquired ? 0 : __tsan_mutex_try_lock_failed), 0);
}
// The sanitizer reports an unlock by a thread that does not own the mutex;
// glibc would refuse it with EPERM, so refuse it before.
bool callerOwns(pthread_mutex_t *mutex)
{
    return (__atomic_load_n(&mutex->__data.__lock, __ATOMIC_RELAXED) & FUTEX_TID_MASK) == ::gettid();
}
#else
void noteAcquired(pthread_mutex_t *) {}
void noteReleased(pthread_mutex_t *) {}
void beforeTimedLock(pthread_mutex_t *) {}
void afterTimedLock(pthread_mutex_t *, int) {}
bool callerOwns(pthread_mutex_t *) { return true; }
#endif

// ------------------------------------------------------------ objects and handles

void freeUnnamed(Object *object)
{
    ::pthread_mutex_destroy(object->mutex);
    delete object;
}

// Called with the tables locked when an unnamed object has no handle and no
// call in progress: no thread can lock it again, but its owner may still have
// it on its robust list, so the memory stays until nobody owns it.
void retireUnnamed(Tables &t, Object *object)
{
    if (ownedByNobody(object->mutex))
        freeUnnamed(object);
    else
        t.unnamedStillOwned.push_back(object);
}

void freeUnnamedNoLongerOwned(Tables &t)
{
    if (t.unnamedStillOwned.empty())
        return;
    auto kept = std::remove_if(t.unnamedStillOwned.begin(), t.unnamedStillOwned.end(), [](Object *object) {
        if (!ownedByNobody(object->mutex))
            return false;
        freeUnnamed(object);
        return true;
    });
    t.unnamedStillOwned.erase(kept, t.unnamedStillOwned.end());
}

constexpr std::uint32_t kNoSlot = 0xFFFFFFFFu;

// The slot this thread freed last, kept for the next handle it makes, so that
// a close and the next create need no lock for their slot: index + 1, or 0.
__attribute__((tls_model("initial-exec"))) thread_local std::uint32_t spareSlot = 0;
__attribute__((tls_model("initial-exec"))) thread_local bool spareSlotReturnsAtExit = false;

void pushFreeSlot(Tables &t, std::uint32_t index)
{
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
        std::lock_guard<std::mutex> guard(t.lock);
        pushFreeSlot(t, spareSlot - 1);
        spareSlot = 0;
    }
};

// A closed slot: this thread's spare, or free for all. `locked` is the tables
// when the caller holds their lock.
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
    std::lock_guard<std::mutex> guard(t.lock);
    pushFreeSlot(t, index);
}

// With the tables locked: a free slot, or a new one; kNoSlot when none is left.
std::uint32_t takeSharedSlot(Tables &t)
{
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

// A slot for a new handle: this thread's spare one, else one from the tables.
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
    std::lock_guard<std::mutex> guard(t.lock);
    return takeSharedSlot(t);
}

// Opens a slot that the caller took: the new handle. An unnamed object's use
// count is the caller's (tables locked).
nm_handle openSlot(std::uint32_t index, Object *object)
{
    Slot *slot = slotAt(index);
    std::uint64_t generation = (slot->state.load(std::memory_order_relaxed) >> 2) + 1;
    slot->object.store(object, std::memory_order_release);
    slot->state.store(generation << 2 | (object->named ? 0 : kUnnamed) | kOpen, std::memory_order_release);
    return reinterpret_cast<nm_handle>(static_cast<std::uintptr_t>(((generation << kIndexBits) | index) << 2));
}

// Closes an open handle's slot: false when another thread closed it first.
bool closeSlot(const HandleRef &ref, std::uint64_t state, Tables *locked)
{
    if (!ref.slot->state.compare_exchange_strong(state, ref.generation << 2, std::memory_order_acq_rel))
        return false;
    giveBackSlot(ref.index, ref.generation, locked);
    return true;
}

Object *pinUnnamed(Slot *slot, std::uint64_t state) __attribute__((noinline));
Object *pinUnnamed(Slot *slot, std::uint64_t state)
{
    Tables &t = tables();
    std::lock_guard<std::mutex> guard(t.lock);
    if (slot->state.load(std::memory_order_relaxed) != state)
        return nullptr;
    Object *object = slot->object.load(std::memory_order_relaxed);
    ++object->uses;
    return object;
}

// The object of an open handle, kept from being freed until unpin. Named
// objects are never freed, so theirs is found without a lock.
inline Object *pin(nm_handle handle)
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
    // A slot closed, and perhaps handed out again, after its state was read
    // may have given another handle's object.
    return ref.slot->state.load(std::memory_order_acquire) == state ? object : nullptr;
}

void unpinUnnamed(Object *object) __attribute__((noinline));
inline void unpin(Object *object)
{
    if (!object->named)
        unpinUnnamed(object);
}

void unpinUnnamed(Object *object)
{
    Tables &t = tables();
    std::lock_guard<std::mutex> guard(t.lock);
    if (--object->uses == 0)
        retireUnnamed(t, object);
}

nm_handle createUnnamed(bool initialOwner)
{
    std::unique_ptr<Object> object(new Object);
    object->mutex = &object->ownMutex;
    std::uint32_t error = initMutex(object->mutex, false);
    if (error) {
        lastError = error;
        return nullptr;
    }
    if (initialOwner) {
        ::pthread_mutex_lock(object->mutex);
        noteAcquired(object->mutex);
    }
    Tables &t = tables();
    std::lock_guard<std::mutex> guard(t.lock);
    freeUnnamedNoLongerOwned(t);
    std::uint32_t index = takeSlot(&t);
    if (index == kNoSlot) {
        if (initialOwner) {
            ::pthread_mutex_unlock(object->mutex);
            noteReleased(object->mutex);
        }
        ::pthread_mutex_destroy(object->mutex);
        lastError = NM_ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    ++object->uses;
    nm_handle handle = openSlot(index, object.release());
    lastError = NM_ERROR_SUCCESS;
    return handle;
}

nm_handle createNamed(bool initialOwner, const char16_t *name)
{
    // A name the process has opened before is found as it is spelt, without
    // checking or escaping it again: whether a name is accepted, and its
    // object, depend only on its scope and the rest of it.
    Scope scope;
    const NameKey key(splitScope(name, scope));
    Tables &t = tables();
    const int scopeIndex = scope == Scope::Global ? 1 : 0;
    if (Object *known = t.known[scopeIndex].find(key)) {
        std::uint32_t index = takeSlot(nullptr);
        if (index == kNoSlot) {
            lastError = NM_ERROR_NOT_ENOUGH_MEMORY;
            return nullptr;
        }
        nm_handle handle = openSlot(index, known);
        lastError = NM_ERROR_ALREADY_EXISTS;
        return handle;
    }
    NameMap &names = t.names[scopeIndex];
    ObjectName parsed;
    bool isParsed = false;
    std::unique_lock<std::mutex> guard(t.lock);
    Object *object = nullptr;
    bool created = false;
    while (!object) {
        auto found = names.find(key);
        if (found != names.end()) {
            if (found->second.object)
                object = found->second.object;
            else
                t.objectReady.wait(guard);
            continue;
        }
        if (!isParsed) {
            guard.unlock();
            std::uint32_t error = parseName(name, parsed);
            if (error) {
                lastError = error;
                return nullptr;
            }
            isParsed = true;
            guard.lock();
            continue;  // another thread may have made it meanwhile
        }
        NameEntry entry;
        entry.spelling.reset(new char16_t[key.length]);
        std::memcpy(entry.spelling.get(), key.units, key.bytes());
        NameKey stored = key;
        stored.units = entry.spelling.get();
        // Nodes stay in place, and only this thread removes an entry still
        // being made.
        Named &making = *names.emplace(stored, std::move(entry)).first;
        // This thread makes the object; the tables stay free meanwhile, and
        // no internal lock is held while the new mutex is locked.
        std::unique_ptr<Object> made;
        pthread_mutex_t *mutex = nullptr;
        std::uint32_t error = NM_ERROR_SUCCESS;
        guard.unlock();
        try {
            made.reset(new Object);
            error = openObject(parsed, initialOwner, &mutex, &created);
        } catch (...) {
            error = NM_ERROR_NOT_ENOUGH_MEMORY;
        }
        guard.lock();
        if (error) {
            names.erase(key);
            t.objectReady.notify_all();
            lastError = error;
            return nullptr;
        }
        made->mutex = mutex;
        made->named = true;
        object = made.release();
        making.second.object = object;
        t.known[scopeIndex].add(&making);
        t.objectReady.notify_all();
    }
    std::uint32_t index = takeSlot(&t);
    if (index == kNoSlot) {
        // What this call made stays, free, for the next open of the name.
        if (created && initialOwner)
            ::pthread_mutex_unlock(object->mutex);
        lastError = NM_ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    if (created && initialOwner)
        noteAcquired(object->mutex);
    nm_handle handle = openSlot(index, object);
    lastError = created ? NM_ERROR_SUCCESS : NM_ERROR_ALREADY_EXISTS;
    return handle;
}

std::uint32_t acquire(pthread_mutex_t *mutex, std::uint32_t milliseconds)
{
    // Set before, so that nothing but the result is left to do once the mutex is held.
    lastError = NM_ERROR_SUCCESS;
    int result = ::pthread_mutex_trylock(mutex);
    if (result == EBUSY && milliseconds != 0) {
        if (milliseconds == NM_INFINITE) {
            result = ::pthread_mutex_lock(mutex);
        } else {
            struct timespec deadline;
            ::clock_gettime(CLOCK_MONOTONIC, &deadline);
            deadline.tv_sec += static_cast<time_t>(milliseconds / 1000);
            deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
            if (deadline.tv_nsec >= 1000000000L) {
                deadline.tv_sec += 1;
                deadline.tv_nsec -= 1000000000L;
            }
            beforeTimedLock(mutex);
            result = ::pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, &deadline);
            afterTimedLock(mutex, result);
        }
    }
    switch (result) {
    case 0:
        noteAcquired(mutex);
        return NM_WAIT_OBJECT_0;
    case EOWNERDEAD:
        // The owner ended while holding it; this thread now owns it once.
        // Marked consistent at once, so that it is never unlocked
        // inconsistent (which would make it unusable for everyone).
        ::pthread_mutex_consistent(mutex);
        noteAcquired(mutex);
        return NM_WAIT_ABANDONED;
    case EBUSY:
    case ETIMEDOUT:
        return NM_WAIT_TIMEOUT;
    case EAGAIN:
        lastError = NM_ERROR_TOO_MANY_POSTS;  // the recursion count is at its limit
        return NM_WAIT_FAILED;
    case ENOTRECOVERABLE:
        lastError = NM_ERROR_BAD_FORMAT;
        return NM_WAIT_FAILED;
    default:
        lastError = errorFromErrno(result);
        return NM_WAIT_FAILED;
    }
}

}  // namespace

extern "C" {

NM_EXTERN(nm_handle) nm_create(const void *security, int initialOwner, const char16_t *name)
{
    if (security) {
        lastError = NM_ERROR_INVALID_PARAMETER;
        return nullptr;
    }
    try {
        if (!name || !name[0])
            return createUnnamed(initialOwner != 0);
        return createNamed(initialOwner != 0, name);
    } catch (...) {
        lastError = NM_ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
}

NM_EXTERN(uint32_t) nm_wait(nm_handle handle, uint32_t milliseconds)
{
    try {
        Object *object = pin(handle);
        if (!object) {
            lastError = NM_ERROR_INVALID_HANDLE;
            return NM_WAIT_FAILED;
        }
        std::uint32_t result = acquire(object->mutex, milliseconds);
        unpin(object);
        return result;
    } catch (...) {
        lastError = NM_ERROR_NOT_ENOUGH_MEMORY;
        return NM_WAIT_FAILED;
    }
}

NM_EXTERN(int) nm_release(nm_handle handle)
{
    try {
        Object *object = pin(handle);
        if (!object) {
            lastError = NM_ERROR_INVALID_HANDLE;
            return 0;
        }
        int result = callerOwns(object->mutex) ? ::pthread_mutex_unlock(object->mutex) : EPERM;
        if (result == 0)
            noteReleased(object->mutex);
        unpin(object);
        lastError = result == 0 ? NM_ERROR_SUCCESS : result == EPERM ? NM_ERROR_NOT_OWNER : errorFromErrno(result);
        return result == 0;
    } catch (...) {
        lastError = NM_ERROR_NOT_ENOUGH_MEMORY;
        return 0;
    }
}

NM_EXTERN(int) nm_close(nm_handle handle)
{
    try {
        HandleRef ref = decode(handle);
        std::uint64_t state = ref.slot ? ref.slot->state.load(std::memory_order_acquire) : 0;
        if (ref.slot && opens(state, ref.generation)) {
            if ((state & kUnnamed) == 0) {
                if (closeSlot(ref, state, nullptr)) {
                    lastError = NM_ERROR_SUCCESS;
                    return 1;
                }
            } else {
                Tables &t = tables();
                std::lock_guard<std::mutex> guard(t.lock);
                Object *object = ref.slot->object.load(std::memory_order_relaxed);
                if (closeSlot(ref, state, &t)) {
                    if (--object->uses == 0)
                        retireUnnamed(t, object);
                    freeUnnamedNoLongerOwned(t);
                    lastError = NM_ERROR_SUCCESS;
                    return 1;
                }
            }
        }
        lastError = NM_ERROR_INVALID_HANDLE;
        return 0;
    } catch (...) {
        lastError = NM_ERROR_NOT_ENOUGH_MEMORY;
        return 0;
    }
}

NM_EXTERN(uint32_t) nm_last_error(void) { return lastError; }

}  // extern "C"
