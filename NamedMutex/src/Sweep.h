// This file lets go of the named objects the process no longer needs, so
// that it keeps descriptors, mappings and memory for the names it uses, not
// for every name it ever used.
//
// Contract: a process keeps mapped, with their marks of use, every object
// that has an open handle, a call in progress (a wait, a release, an open
// that found it) or an owner thread in this process, and of the others the
// kKeptNames opened last; it lets the rest go in sweeps. A sweep runs with
// the tables locked, when a name is mapped and kKeptNames names have been
// mapped since the last sweep, and when mapping a name ran out of
// descriptors or memory. An object it lets go is unmapped, its descriptor
// (its mark) closed, its names taken out of the tables, and its file removed
// when it is free and no other process marks it (removeIfUnused, as at
// exit). A name opened again later is mapped anew.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace namedmutex {

struct Tables;
class TablesLock;

// How many names without a handle a process keeps mapped after a sweep; up
// to twice as many between sweeps. A cycle on one of them (open, wait,
// release, close) makes no system call, which covers a program that goes
// round its few databases' names. Each costs a descriptor, a page of the
// object, a few hundred bytes of tables, and about a microsecond of every
// fork (the kernel copies each mapping): 16 at most leave a program under
// `ulimit -n 256` 240 descriptors of its own, and a fork within a tenth of
// what it costs before any name (some 200 microseconds).
constexpr std::size_t kKeptNames = 8;

// A clock that advances each time a name is mapped and at each sweep (with
// the tables locked); every open of a handle records it in its Object, so
// that a sweep keeps the names opened last, told apart to within the names
// mapped between two opens.
extern std::atomic<std::uint32_t> useClock;

// Lets go of the objects nobody needs beyond the `keep` opened last. Called
// with the tables locked by `guard`; unlocks them while it unmaps, closes and
// removes, and returns with them locked again.
void sweep(Tables &t, std::unique_lock<TablesLock> &guard, std::size_t keep);

// In a forked child, tables locked: the objects that a sweep of the parent
// was letting go when the process forked are forgotten, their mappings and
// descriptors left as the fork found them (the parent may have unmapped and
// closed them already, and reused the places; their files stay the parent's).
void forgetLettingGoInChild(Tables &t);

// As sweep, with kKeptNames, when kKeptNames names have been mapped since the
// last sweep.
void sweepIfDue(Tables &t, std::unique_lock<TablesLock> &guard);

}  // namespace namedmutex
