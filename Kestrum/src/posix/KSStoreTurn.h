// This file specifies the store's turn on Linux: the writers of one store take
// turns, one entry each, so that a writer that looks at the store's last byte
// sees a finished entry or a fragment a killed writer left, never an append
// still in progress. The turn is an exclusive flock on the open store; a
// writer that finds it taken sleeps on the store's doorbell, a futex word in
// the user's own file in /dev/shm, which the writer giving the turn back
// rings. The lock stays with the kernel, which gives it back when its holder
// dies; nothing held in the process between entries, no thread, timer or
// signal. A turn held elsewhere keeps a writer at most 20 ms.
#pragma once

namespace kestrum::platform {

struct Doorbells;

enum class StoreTurn {
    taken,      // this writer has the turn until giveBackStoreTurn
    notInTime,  // held elsewhere all the while: append without it, with a line end first
    noLocks     // the file system has no such locks: no turns at all
};

// The user's doorbells, mapped once for the life of the process, or null
// when they cannot be had (another user's or a shared file at the name):
// then a waiter looks again every millisecond.
Doorbells *doorbells();

// Takes the turn at the store open at fd (its own open file: an flock is the
// open file's), waiting for it at most 20 ms.
StoreTurn takeStoreTurn(int fd, Doorbells *bells);

// Gives the turn back and wakes whoever sleeps at the store's doorbell.
void giveBackStoreTurn(int fd, Doorbells *bells);

}  // namespace kestrum::platform
