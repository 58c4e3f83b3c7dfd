// This file judges object files and their headers by the module's rules.
#include "Rules.h"

#include <errno.h>
#include <pthread.h>

#include <cstring>

#include "MutexKind.h"
#include "NamedMutex/NamedMutex.h"
#include "RobustMutex.h"
#include "SystemCalls.h"

namespace namedmutex {

namespace {

// The flags are positional and default to false, so a rule that gives only a code and a reason
// yields a refusal that permits no replacement. The arguments true, false, true mean replaceable
// with a readable owner, in a layout whose processes do mark their use.
Judgement refused(std::uint32_t error, const char *reason, bool replaceable = false, bool marksNoUse = false,
                   bool ownerReadable = false)
{
    Judgement judgement;
    judgement.error = error;
    judgement.reason = reason;
    judgement.replaceable = replaceable;
    judgement.marksNoUse = marksNoUse;
    judgement.ownerReadable = ownerReadable;
    return judgement;
}

}  // namespace

// Only ENOENT means that the name is free. The grouped errors mean that something is there but
// cannot be used, so they must not come back as kNotFound.
Judgement judgeOpenFailure(int error)
{
    switch (error) {
    case ENOENT:
        return refused(kNotFound, "");
    case ELOOP:  // a symlink
    case EISDIR:
    case ENXIO:  // a socket
    case EACCES:
    case EPERM:
        return refused(NM_ERROR_ACCESS_DENIED, "not a regular file of the user's");
    default:
        return refused(errorFromErrno(error), "");
    }
}

// The first rule that fails decides: another user's file of mode 0644 is refused for its owner,
// not its mode. No refusal here sets replaceable.
Judgement judgeFile(const struct stat &st, uid_t requiredOwner, bool anyOwner)
{
    if (!S_ISREG(st.st_mode))
        return refused(NM_ERROR_ACCESS_DENIED, "not a regular file");
    if (!anyOwner && st.st_uid != requiredOwner)
        return refused(NM_ERROR_ACCESS_DENIED, "another user's object");
    // The mask keeps the setuid, setgid and sticky bits, so 04600 is refused just as 0644 is.
    if ((st.st_mode & 07777) != 0600)
        return refused(NM_ERROR_ACCESS_DENIED, "a file with other permissions than its owner's alone (0600)");
    // A descriptor outlives the name it was opened by, so a count of 0 gets the same result as a
    // name that was never there.
    if (st.st_nlink == 0)
        return refused(kNotFound, "removed since it was opened");
    if (st.st_nlink > 1)
        return refused(kBeingLinked, "a file with a second link");
    // This is only a lower bound, enough for the fixed part to be read; judgeHeader checks the
    // exact size once it knows the name's length.
    if (st.st_size < static_cast<off_t>(kObjectSize))
        return refused(NM_ERROR_INVALID_HANDLE, "a file too short to be a named mutex object");
    return Judgement();
}

// The order matters, as each check makes the next fields meaningful. fixedPart must hold the mutex
// at kMutexOffset as well as the header, and *kind stays untouched on a refusal.
Judgement judgeHeader(const void *fixedPart, std::size_t fileSize, MutexKind *kind)
{
    ObjectHeader found;
    std::memcpy(&found, fixedPart, sizeof found);
    if (std::memcmp(found.magic, kObjectMagic, sizeof found.magic) != 0)
        return refused(NM_ERROR_INVALID_HANDLE, "not a named mutex object");
    // Must come before the version checks, since numbers written in the other byte order would
    // read as different values.
    if (found.byteOrder != kByteOrderMark)
        return refused(NM_ERROR_BAD_FORMAT, "an object of another byte order", true);
    if (found.layoutVersion < kFirstLayoutWithUseMarks)
        return refused(NM_ERROR_BAD_FORMAT, "an object of an older build of the library (an older layout)", true,
                       true);
    if (found.layoutVersion != kLayoutVersion)
        return refused(NM_ERROR_BAD_FORMAT, "an object of a newer build of the library (another layout)", true);
    if (found.mutexKind != static_cast<std::uint32_t>(MutexKind::HandOff) &&
        found.mutexKind != static_cast<std::uint32_t>(MutexKind::Barging))
        return refused(NM_ERROR_BAD_FORMAT, "a mutex kind this build does not make", true);
    const MutexKind foundKind = static_cast<MutexKind>(found.mutexKind);
    // The name length and the namespace are taken from the found header, so they cannot cause a
    // mismatch here; they are judged separately below.
    ObjectHeader expected = headerFor(foundKind, found.nameUnits);
    expected.pidNamespace = found.pidNamespace;
    if (std::memcmp(&found, &expected, sizeof found) != 0)
        return refused(NM_ERROR_BAD_FORMAT, "an object of another architecture or build (a 32-bit and a 64-bit process)",
                       true);
    // The range is tested first, so objectFileSize is never given a length outside 1 to
    // kMaxNameUnits.
    if (found.nameUnits == 0 || found.nameUnits > kMaxNameUnits || fileSize != objectFileSize(found.nameUnits))
        return refused(NM_ERROR_INVALID_HANDLE, "a file whose size does not match its header");
    const auto *mutex = reinterpret_cast<const pthread_mutex_t *>(static_cast<const char *>(fixedPart) + kMutexOffset);
    const std::uint64_t here = pidNamespaceOfThisProcess();
    // Must precede the comparison below: an unknown namespace would otherwise differ from a sound
    // object's and mark it replaceable, though the obstacle lies in this process.
    if (here == 0)
        return refused(NM_ERROR_BAD_FORMAT,
                       "this process cannot tell its PID namespace (neither /proc nor a pidfd tells it), so it "
                       "cannot know whose thread ids an object holds");
    if (found.pidNamespace != here) {
        // Its thread ids name other threads here. Once nobody uses it, it is
        // replaced, abandoned if an owner ended holding it.
        return refused(NM_ERROR_BAD_FORMAT,
                       "an object made in another PID namespace (a container that shares /dev/shm but not the "
                       "process ids): its owners' thread ids mean other threads here",
                       true, false, true);
    }
    // Not replaceable, because the limit is this kernel's and not a defect of the object.
    if (!canWaitOn(foundKind))
        return refused(NM_ERROR_BAD_FORMAT, "a hand-off mutex, whose waits this kernel cannot time out (before Linux 5.14)");
    pthread_mutex_t copy;
    std::memcpy(&copy, mutex, sizeof copy);
    if (!madeAs(&copy, foundKind))
        return refused(NM_ERROR_BAD_FORMAT, "a mutex that this library did not initialise (zeroed or overwritten)",
                       true, false, true);
    *kind = foundKind;
    return Judgement();
}

Judgement judgeStoredName(const std::u16string &stored, const std::u16string &rest)
{
    if (stored != rest)
        return refused(NM_ERROR_INVALID_HANDLE, "the object of another name");
    return Judgement();
}

// The error code and the other flags are kept; only the permission to replace is withdrawn.
Judgement stillInUse(const Judgement &replaceable)
{
    Judgement judgement = replaceable;
    judgement.replaceable = false;
    // Other builds of this layout say why themselves; an older build's
    // process is found by its mapping.
    if (replaceable.marksNoUse)
        judgement.reason = "an object of an older build of the library that a running process still maps; it is "
                           "replaced once no process maps it";
    return judgement;
}

}  // namespace namedmutex
