// This file holds the rules by which a process decides whether a file is an
// object it may use, each with its error code and its reason in words. They
// are written once: opening (ObjectFile.cpp) and reading (Reading.cpp) both
// judge by them, so a reading refuses exactly what an opening refuses.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "Layout.h"

namespace namedmutex {

// Internal results beside the error codes.
constexpr std::uint32_t kNotFound = 0xFFFFFFF0u;     // no object of that name
constexpr std::uint32_t kLostRace = 0xFFFFFFF1u;     // another process published the name first
constexpr std::uint32_t kBeingLinked = 0xFFFFFFF2u;  // a second link: a creator between link and unlink

struct Judgement {
    std::uint32_t error = 0;  // 0: usable
    const char *reason = "";
    // An object of another layout, build or PID namespace, or a damaged one:
    // it may be replaced once no process maps it.
    bool replaceable = false;
    // Of a layout whose processes take no mark of use: whether one maps it
    // is told from the processes' maps instead.
    bool marksNoUse = false;
    // Of this layout: its mutex's futex word can be read, so a replacer can
    // tell whether an owner ended holding it.
    bool ownerReadable = false;
};

// A failed open of an object file by its name (O_NOFOLLOW and O_NONBLOCK, so
// that nothing planted under the name is followed or blocks), by its errno:
// kNotFound when there is no file, 5 for what is not a regular file of the
// user's (a symlink, a folder, a socket, a file this user may not open), and
// otherwise the code errorFromErrno gives, with no reason of its own.
Judgement judgeOpenFailure(int error);

// The file an open descriptor names (fstat): a regular file with one link,
// of mode 0600, owned by requiredOwner unless anyOwner, at least an object's
// size.
Judgement judgeFile(const struct stat &st, uid_t requiredOwner, bool anyOwner);

// The first kObjectSize bytes of a file of fileSize bytes: an object of this
// layout, build and PID namespace, whose mutex is of a kind this process
// makes and can wait on, as glibc initialised it. *kind is set when usable.
Judgement judgeHeader(const void *fixedPart, std::size_t fileSize, MutexKind *kind);

// The name stored in a usable object against the name it is opened for.
Judgement judgeStoredName(const std::u16string &stored, const std::u16string &rest);

// The judgement for an object that is replaceable but still in use.
Judgement stillInUse(const Judgement &replaceable);

}  // namespace namedmutex
