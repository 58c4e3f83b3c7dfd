// This file specifies the platform primitives the client stands on: the clock,
// the process's and thread's ids (the program name is the framework's,
// uk_program_name), the store file and the system's own log. Each
// platform implements them once, chosen by the build, one file per job in
// src/posix/ (Linux) and src/win/ (Windows), named alike: KSProcess.cpp,
// KSStore.cpp, KSSystemLog.cpp. Linux keeps the store's turn and the notices
// in files of their own (KSStoreTurn.cpp, KSNotice.cpp); Windows keeps its
// turn and its one notice in KSStore.cpp.
//
// Conventions for every function here: texts are UTF-8 (already valid when
// they are passed in); a function waits for another process only for a short,
// bounded while, and reports a failure through its result alone; the only
// exception any of them may throw is std::bad_alloc, which the C interface
// catches.
#pragma once

#include <cstdint>
#include <string>

#include "KSEntry.h"

namespace kestrum::platform {

// Milliseconds since 1970-01-01T00:00:00Z, from the system's real-time clock.
std::int64_t nowMs();

// The calling process's id.
std::uint32_t processId();

// The calling thread's id: the kernel's thread id on Linux (the process id
// for the main thread), the thread id on Windows.
std::uint32_t threadId();

enum class StoreResult {
    unset,    // $KESTRUM_STORE is unset or empty: nothing was touched
    written,  // the whole line was appended
    failed    // the store could not be opened or written: the line is lost
};

// Appends line (one entry, ending in "\n") to the file named by $KESTRUM_STORE,
// read now, or else by the user's preferences (KSStorePreference.h), as one
// append that no other writer's append can split: opened for appending (and
// reading, where it may be read), created owner-only when missing, never
// through a symlink at the path where the platform has symlinks (failed
// instead), one write. A descriptor kept between entries is used only once
// it is known to hold the file the path names. Writers
// take turns, one entry each; with the turn, a last byte other than a line end
// (a line a killed writer cut short) gets a line end before this one. A writer
// whose turn is held elsewhere waits for it without fixed sleeps, at most
// 20 ms, and then appends without it, with a line end before the line.
// A line lost because the store's folder does not exist is said once per
// process on standard error, naming the store, unless quiet.
StoreResult appendToStore(const std::string &line, bool quiet);

// What named the store that appendToStore would write to now.
enum class StoreOrigin {
    none,        // neither names one: entries go to the system's log
    variable,    // $KESTRUM_STORE, set and not empty
    preference   // the user's preferences (KSStorePreference.h)
};

struct NamedStore {
    std::string path;  // as UTF-8; empty for StoreOrigin::none
    StoreOrigin origin = StoreOrigin::none;
};

// The store that appendToStore would write to now: $KESTRUM_STORE when set
// and not empty, else the store named in the user's preferences.
NamedStore namedStore();

// Hands one entry to the system's log, filed under logName(entry), with its
// fields where the log keeps them. True when the log accepted it; a log that
// is missing or full loses the entry (a missing log is said once per process
// on standard error, unless the entry is quiet).
bool writeSystemLog(const EntryRecord &entry);

}  // namespace kestrum::platform
