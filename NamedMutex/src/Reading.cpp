// This file reads objects for nm_inspect and nm_list: it copies an object
// file's bytes, checks them as an opener would, and tells from its mutex's futex
// word and its owner's time who holds it, since when, and whether anyone
// waits.
//
// Contract: nothing here takes, waits on or changes a mutex, opens a file for
// writing, or creates a file or directory. Local objects are read only from
// the user's own directory and only when they are the user's; global objects
// of other users are read when the file system lets this process open them.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <linux/futex.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "Layout.h"
#include "MutexKind.h"
#include "NamedMutex/NamedMutex.h"
#include "Names.h"
#include "ObjectFile.h"
#include "RobustMutex.h"
#include "Rules.h"
#include "SystemCalls.h"

using namespace namedmutex;

namespace {

// The process of a thread id, from /proc/<tid>/status; 0 when it cannot be told.
std::uint32_t processOfThread(std::uint32_t thread)
{
    std::string path = "/proc/" + std::to_string(thread) + "/status";
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return 0;
    char text[2048];
    ssize_t length = ::read(fd.get(), text, sizeof text - 1);
    if (length <= 0)
        return 0;
    text[length] = '\0';
    const char *line = std::strstr(text, "\nTgid:");
    if (!line)
        return 0;
    unsigned long process = std::strtoul(line + 6, nullptr, 10);
    return process <= 0xFFFFFFFFu ? static_cast<std::uint32_t>(process) : 0;
}

// Reads the object file `file` in `directory` into *info (all but the name)
// and its stored name into *stored: 0, kNotFound, or the error code an
// opener would meet.
std::uint32_t readObject(int directory, const std::string &file, uid_t me, bool anyOwner, nm_object_info *info,
                         std::u16string *stored, const char **reason)
{
    Descriptor fd(::openat(directory, file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0) {
        Judgement failed = judgeOpenFailure(errno);
        *reason = failed.reason;
        return failed.error;
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0)
        return errorFromErrno(errno);
    Judgement judgement = judgeFile(st, me, anyOwner);
    // A second link is a creator between its two links: the object is whole.
    if (judgement.error && judgement.error != kBeingLinked) {
        *reason = judgement.reason;
        return judgement.error;
    }
    // The object is copied, not mapped: a file that another user may
    // truncate would end a reading of a mapping with SIGBUS. The owner stores
    // its time just after it took the mutex; a second copy whose futex word
    // is the same says that the time read belongs to that owner, as far as a
    // reading can tell.
    unsigned char bytes[2][kObjectSize];
    std::uint32_t word = 0;
    std::uint64_t since = 0;
    MutexKind kind;
    for (int attempt = 0; attempt < 3; ++attempt) {
        for (unsigned char *copy : {bytes[0], bytes[1]}) {
            ssize_t length = ::pread(fd.get(), copy, kObjectSize, 0);
            if (length < 0)
                return errorFromErrno(errno);
            if (length != static_cast<ssize_t>(kObjectSize))
                return NM_ERROR_INVALID_HANDLE;  // cut short since it was checked
        }
        judgement = judgeHeader(bytes[1], static_cast<std::size_t>(st.st_size), &kind);
        if (judgement.error) {
            *reason = judgement.reason;
            return judgement.error;
        }
        std::memcpy(&since, ownerSinceIn(bytes[1]), sizeof since);
        word = futexWordOfCopy(mutexIn(bytes[1]));
        if (futexWordOfCopy(mutexIn(bytes[0])) == word)
            break;
    }
    const std::size_t units = (static_cast<std::size_t>(st.st_size) - kNameOffset) / 2;
    stored->assign(units, u'\0');
    if (::pread(fd.get(), &(*stored)[0], units * 2, static_cast<off_t>(kNameOffset)) !=
        static_cast<ssize_t>(units * 2))
        return NM_ERROR_INVALID_HANDLE;
    const std::uint32_t owner = ownerOf(word);
    info->ownerThread = owner;
    info->ownerProcess = owner ? processOfThread(owner) : 0;
    info->heldMilliseconds = 0;
    if (owner) {
        info->state = NM_STATE_HELD;
        // The store is of the coarse clock, which is never ahead of this one.
        std::uint64_t now = monotonicNow();
        if (since != 0 && since <= now)
            info->heldMilliseconds = (now - since) / 1000000u;
    } else {
        info->state = (word & FUTEX_OWNER_DIED) ? NM_STATE_ABANDONED : NM_STATE_FREE;
    }
    info->waiters = (word & FUTEX_WAITERS) ? 1u : 0u;
    return NM_ERROR_SUCCESS;
}

// The name as it was spelt, cut to what the field holds; nameUnits says how
// long it is in all.
void setName(nm_object_info *info, const std::u16string &name)
{
    const std::size_t room = sizeof info->name / sizeof info->name[0] - 1;
    const std::size_t length = std::min(name.size(), room);
    std::memcpy(info->name, name.data(), length * sizeof(char16_t));
    info->name[length] = 0;
    info->nameUnits = static_cast<std::uint32_t>(name.size());
}

// Whether the object in `file` is that of the name it stores: the name its
// file name spells (`rest`), or, for a digest's file, one whose digest it is.
bool isObjectOf(Scope scope, const std::string &file, const std::u16string &stored, const std::u16string &rest)
{
    if (!rest.empty())
        return judgeStoredName(stored, rest).error == NM_ERROR_SUCCESS;
    ObjectName parsed;
    // A local name is taken without its prefix, which would count towards its length.
    const std::u16string full = (scope == Scope::Global ? u"Global\\" : u"") + stored;
    return !stored.empty() && parseName(full.c_str(), parsed) == NM_ERROR_SUCCESS && parsed.fileName == file;
}

// An object found by a listing, with its whole name.
struct Found {
    nm_object_info info;
    std::u16string name;
};

// Adds the objects of a scope's directory to `found`.
std::uint32_t listScope(Scope scope, uid_t me, std::vector<Found> &found)
{
    int raw = -1;
    std::uint32_t error = openScopeDirectoryToRead(scope, me, &raw);
    if (error == kNotFound)
        return NM_ERROR_SUCCESS;  // no local object has been made yet
    if (error)
        return error;
    Descriptor directory(raw);
    int listing = ::dup(directory.get());
    if (listing < 0)
        return errorFromErrno(errno);
    DIR *entries = ::fdopendir(listing);
    if (!entries) {
        ::close(listing);
        return errorFromErrno(errno);
    }
    std::vector<Found> scopeFound;
    std::u16string rest;
    while (struct dirent *entry = ::readdir(entries)) {
        std::string file = entry->d_name;
        if (!nameOfFile(scope, file, rest))
            continue;
        nm_object_info info;
        std::memset(&info, 0, sizeof info);
        info.global = scope == Scope::Global;
        // Not objects, others' objects, objects of other builds, objects
        // removed meanwhile, and objects that store another name are left out.
        std::u16string stored;
        const char *reason = "";
        if (readObject(directory.get(), file, me, scope == Scope::Global, &info, &stored, &reason) !=
                NM_ERROR_SUCCESS ||
            !isObjectOf(scope, file, stored, rest))
            continue;
        setName(&info, stored);
        scopeFound.push_back(Found{info, stored});
    }
    ::closedir(entries);
    std::sort(scopeFound.begin(), scopeFound.end(), [](const Found &a, const Found &b) { return a.name < b.name; });
    found.insert(found.end(), scopeFound.begin(), scopeFound.end());
    return NM_ERROR_SUCCESS;
}

// The id that this process sees for a file's owner whom its user namespace
// does not map (/proc/sys/kernel/overflowuid; 65534 unless changed).
uid_t overflowUser()
{
    Descriptor fd(::open("/proc/sys/kernel/overflowuid", O_RDONLY | O_CLOEXEC));
    char text[32] = {0};
    if (fd.get() < 0 || ::read(fd.get(), text, sizeof text - 1) <= 0)
        return 65534;
    return static_cast<uid_t>(std::strtoul(text, nullptr, 10));
}

}  // namespace

extern "C" {

NM_EXTERN(uint32_t) nm_inspect(const char16_t *name, nm_object_info *info)
{
    const char *reason = "";
    return nm_inspect_why(name, info, &reason);
}

NM_EXTERN(uint32_t) nm_inspect_why(const char16_t *name, nm_object_info *info, const char **reason)
{
    const char *ignored = "";
    if (!reason)
        reason = &ignored;
    *reason = "";
    if (!info)
        return NM_ERROR_INVALID_PARAMETER;
    try {
        ObjectName parsed;
        std::uint32_t error = parseGivenName(name, parsed);
        if (error)
            return error;
        const uid_t me = ::geteuid();
        int raw = -1;
        error = openScopeDirectoryToRead(parsed.scope, me, &raw);
        if (error)
            return error == kNotFound ? NM_ERROR_FILE_NOT_FOUND : error;
        Descriptor directory(raw);
        nm_object_info reading;
        std::memset(&reading, 0, sizeof reading);
        reading.global = parsed.scope == Scope::Global;
        std::u16string stored;
        error = readObject(directory.get(), parsed.fileName, me, reading.global != 0, &reading, &stored, reason);
        if (error) {
            if (error == kNotFound)
                *reason = "";
            return error == kNotFound ? NM_ERROR_FILE_NOT_FOUND : error;
        }
        Judgement named = judgeStoredName(stored, parsed.rest);
        if (named.error) {
            *reason = named.reason;
            return named.error;
        }
        setName(&reading, stored);
        *info = reading;
        return NM_ERROR_SUCCESS;
    } catch (...) {
        return NM_ERROR_NOT_ENOUGH_MEMORY;
    }
}

NM_EXTERN(uint32_t) nm_list(nm_object_info *infos, uint32_t capacity, uint32_t *count)
{
    std::uint32_t units = 0;
    return nm_list_with_names(infos, capacity, count, nullptr, 0, &units);
}

NM_EXTERN(uint32_t)
nm_list_with_names(nm_object_info *infos, uint32_t capacity, uint32_t *count, char16_t *names, uint32_t namesCapacity,
                   uint32_t *namesUnits)
{
    if (!count || !namesUnits || (!infos && capacity != 0) || (!names && namesCapacity != 0))
        return NM_ERROR_INVALID_PARAMETER;
    try {
        const uid_t me = ::geteuid();
        std::vector<Found> found;
        for (Scope scope : {Scope::Local, Scope::Global}) {
            std::uint32_t error = listScope(scope, me, found);
            if (error)
                return error;
        }
        const std::size_t filled = std::min<std::size_t>(found.size(), capacity);
        std::size_t needed = 0;
        for (std::size_t i = 0; i < filled; ++i) {
            infos[i] = found[i].info;
            needed += found[i].name.size() + 1;
        }
        // The names only whole, all of them or none.
        if (needed <= namesCapacity)
            for (std::size_t i = 0, at = 0; i < filled; ++i) {
                std::memcpy(names + at, found[i].name.data(), found[i].name.size() * sizeof(char16_t));
                at += found[i].name.size();
                names[at++] = 0;
            }
        *count = found.size() > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(found.size());
        *namesUnits = needed > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(needed);
        return NM_ERROR_SUCCESS;
    } catch (...) {
        return NM_ERROR_NOT_ENOUGH_MEMORY;
    }
}

NM_EXTERN(const char *) nm_storage_refusal(uint32_t global)
{
    int raw = -1;
    const uid_t me = ::geteuid();
    const Scope scope = global ? Scope::Global : Scope::Local;
    std::uint32_t error = openScopeDirectoryToRead(scope, me, &raw);
    if (error == NM_ERROR_SUCCESS) {
        ::close(raw);
        return "";
    }
    if (error != NM_ERROR_ACCESS_DENIED)
        return "";
    // Refused: the folder's owner tells whether it is another user's, or one
    // that this process's user namespace does not map at all.
    struct stat root, own;
    const uid_t unmapped = overflowUser();
    if (::stat(kStorageRoot, &root) == 0 && root.st_uid == unmapped && unmapped != me)
        return "refused in this user namespace: the owner of /dev/shm is not mapped here (a user namespace of "
               "its own, as unshare -U makes), so the objects there cannot be told apart by their owners";
    if (scope == Scope::Local &&
        ::stat((std::string(kStorageRoot) + "/" + userDirectoryName(me)).c_str(), &own) == 0 &&
        own.st_uid == unmapped && unmapped != me)
        return "refused in this user namespace: the owner of this user's object folder is not mapped here";
    return "";
}

}  // extern "C"
