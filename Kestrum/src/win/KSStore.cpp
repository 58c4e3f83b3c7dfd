// This file contains the store on Windows: appending one entry's line to the
// file named by %KESTRUM_STORE%, or else by the user's preferences.
//
// Contract (KSPlatform.h, appendToStore, namedStore): FILE_APPEND_DATA
// writes in the writers' turn, a named mutex of the store's and a lock on one
// byte far past any data (the turn lives here: Linux keeps its own in
// src/posix/KSStoreTurn.cpp); a missing store is created with an access list
// that lets only its owner in.
#include "KSPlatform.h"
#include "KSStorePreference.h"

#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

#include <windows.h>
#include <sddl.h>

#include <ErrorKept/LastErrorKept.h>
#include <TextLayer/WideText.h>

namespace kestrum::platform {

namespace {

// How long a writer waits for its turn at the store before it appends without it.
const LONGLONG kStoreTurnPatienceMs = 20;

// A security descriptor whose access list, protected from the folder's, gives
// full access to the calling user alone (the user, rather than the generic
// owner-rights entry, so that systems that map access lists onto file modes
// give the user the owner's bits). NULL when it cannot be built; LocalFree it.
PSECURITY_DESCRIPTOR ownerOnlyDescriptor()
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return nullptr;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> user(size ? size : 1);
    wchar_t *sid = nullptr;
    if (size == 0 || !GetTokenInformation(token, TokenUser, user.data(), size, &size) ||
        !ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER *>(user.data())->User.Sid, &sid)) {
        CloseHandle(token);
        return nullptr;
    }
    CloseHandle(token);
    std::wstring sddl = L"D:P(A;;FRFWSD;;;" + std::wstring(sid) + L")";
    LocalFree(sid);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
        return nullptr;
    return descriptor;
}

// ------------------------------------------------------------ the store's turn

// The store's writers take turns, one entry each. Not every implementation of
// this API makes an append-only write atomic (Wine finds the end of the file,
// then writes there), and the look at the last byte needs a store no one else
// is appending to. A waiting writer sleeps in the kernel on a named mutex of
// the store's (named after the file's identity, so a renamed store keeps its
// own), which wakes it when the turn is free and is given up by the kernel
// when its holder dies. With the mutex the writer also takes an exclusive
// lock on one byte far past any data, which no reader of the contents ever
// meets and which keeps out writers of other sessions (the mutex's name is
// the session's) and anyone else who locks the file; that lock is only tried
// again, every millisecond, since only those hold it. A writer that has
// neither within kStoreTurnPatienceMs appends without it; a file system
// without locks keeps the plain append.
struct StoreTurn {
    HANDLE file;
    HANDLE mutex = nullptr;
    bool mutexHeld = false;
    bool fileLocked = false;
    bool notInTime = false;  // the turn was held elsewhere all the while
    OVERLAPPED lockRange = {};

    StoreTurn(HANDLE storeFile, bool lockable) : file(storeFile)
    {
        if (!lockable)
            return;
        LARGE_INTEGER frequency, started;
        QueryPerformanceFrequency(&frequency);
        QueryPerformanceCounter(&started);
        auto elapsedMs = [&]() {
            LARGE_INTEGER now;
            QueryPerformanceCounter(&now);
            return (now.QuadPart - started.QuadPart) * 1000 / frequency.QuadPart;
        };
        BY_HANDLE_FILE_INFORMATION identity;
        if (GetFileInformationByHandle(file, &identity)) {
            wchar_t name[64];
            swprintf(name, sizeof name / sizeof name[0], L"Local\\Kestrum.store.%08lx.%08lx.%08lx",
                     identity.dwVolumeSerialNumber, identity.nFileIndexHigh, identity.nFileIndexLow);
            mutex = CreateMutexW(nullptr, FALSE, name);
        }
        if (mutex != nullptr) {
            DWORD waited = WaitForSingleObject(mutex, static_cast<DWORD>(kStoreTurnPatienceMs));
            mutexHeld = waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
            notInTime = waited == WAIT_TIMEOUT;
            if (!mutexHeld)
                return;
        }
        lockRange.OffsetHigh = 0x40000000;  // byte 2^62
        for (;;) {
            if (LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &lockRange)) {
                fileLocked = true;
                return;
            }
            if (GetLastError() != ERROR_LOCK_VIOLATION)
                return;
            if (elapsedMs() >= kStoreTurnPatienceMs) {
                notInTime = true;
                return;
            }
            Sleep(1);
        }
    }

    void giveBack()
    {
        if (fileLocked)
            UnlockFileEx(file, 0, 1, 0, &lockRange);
        fileLocked = false;
        if (mutexHeld)
            ReleaseMutex(mutex);
        mutexHeld = false;
    }

    ~StoreTurn()
    {
        giveBack();
        if (mutex != nullptr)
            CloseHandle(mutex);
    }

    StoreTurn(const StoreTurn &) = delete;
    StoreTurn &operator=(const StoreTurn &) = delete;
};

}  // namespace

namespace {

// The store's path: %KESTRUM_STORE% when set and not empty, read as UTF-16 so
// that any path the environment can hold works, else the store named in the
// user's preferences (widened into preferred, which holds it); null when
// neither names one. origin, when given, is told which named it.
const wchar_t *storePath(std::wstring &preferred, StoreOrigin *origin = nullptr)
{
    StoreOrigin named = StoreOrigin::none;
    const wchar_t *path = _wgetenv(L"KESTRUM_STORE");
    if (path != nullptr && *path != L'\0') {
        named = StoreOrigin::variable;
    } else if (preferredStore().empty()) {
        path = nullptr;
    } else {
        preferred = textlayer::wideFromUtf8Lenient(preferredStore());
        path = preferred.c_str();
        named = StoreOrigin::preference;
    }
    if (origin != nullptr)
        *origin = named;
    return path;
}

}  // namespace

NamedStore namedStore()
{
    errorkept::LastErrorKept keep;
    NamedStore store;
    std::wstring preferred;
    const wchar_t *path = storePath(preferred, &store.origin);
    if (store.origin == StoreOrigin::preference)
        store.path = preferredStore();
    else if (path != nullptr)
        textlayer::utf8FromWide(path, store.path, true);
    return store;
}

namespace {

// Says once per process, on a standard error that is a console or a pipe,
// that the store's folder is missing, naming the store. Any other handle
// there (none, or a file the program opened) is left alone.
void sayFolderMissing(const wchar_t *path)
{
    static LONG said = 0;
    if (InterlockedExchange(&said, 1) != 0)
        return;
    HANDLE standardError = GetStdHandle(STD_ERROR_HANDLE);
    if (standardError == nullptr || standardError == INVALID_HANDLE_VALUE)
        return;
    DWORD type = GetFileType(standardError);
    if (type != FILE_TYPE_CHAR && type != FILE_TYPE_PIPE)
        return;
    std::string notice = "Kestrum: the folder of the log store ";
    std::string utf8;
    textlayer::utf8FromWide(path, wcslen(path), utf8, true);
    notice += utf8 + " does not exist: log entries are lost\n";
    DWORD written = 0;
    WriteFile(standardError, notice.data(), static_cast<DWORD>(notice.size()), &written, nullptr);
}

}  // namespace

StoreResult appendToStore(const std::string &line, bool quiet)
{
    errorkept::LastErrorKept keep;
    std::wstring preferred;
    const wchar_t *path = storePath(preferred);
    if (path == nullptr)
        return StoreResult::unset;
    if (line.size() > MAXDWORD)
        return StoreResult::failed;

    // A new store gets an access list of its own that lets only its owner in,
    // instead of inheriting the folder's. When the system cannot build that
    // list, the file is created with the folder's, rather than losing the entry.
    SECURITY_ATTRIBUTES ownerOnly = {};
    ownerOnly.nLength = sizeof ownerOnly;
    PSECURITY_DESCRIPTOR descriptor = ownerOnlyDescriptor();
    ownerOnly.lpSecurityDescriptor = descriptor;

    // Writes go to the end of the file only (no FILE_WRITE_DATA); reading is
    // asked for as well because a byte-range lock needs it.
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    SECURITY_ATTRIBUTES *security = descriptor ? &ownerOnly : nullptr;
    HANDLE file = CreateFileW(path, FILE_APPEND_DATA | FILE_READ_DATA, share, security, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    bool lockable = file != INVALID_HANDLE_VALUE;
    if (file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED)
        file = CreateFileW(path, FILE_APPEND_DATA, share, security, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    const DWORD openError = file == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    if (descriptor)
        LocalFree(descriptor);
    if (file == INVALID_HANDLE_VALUE) {
        if (openError == ERROR_PATH_NOT_FOUND && !quiet)
            sayFolderMissing(path);
        return StoreResult::failed;
    }

    // A writer ended in the middle of its entry can leave a line without its
    // end. With the turn held, the last byte is another writer's finished
    // entry or such a fragment; after a fragment the entry starts with a line
    // end of its own, so that it is not glued to the fragment and lost with
    // it. Without the turn in time the entry is appended all the same, with
    // a line end first: readers may then find an empty line, never two
    // entries on one.
    StoreTurn turn(file, lockable);
    bool lineEndFirst = turn.notInTime;
    LARGE_INTEGER size;
    if (turn.fileLocked && GetFileSizeEx(file, &size) && size.QuadPart > 0) {
        OVERLAPPED at = {};
        at.Offset = static_cast<DWORD>(static_cast<ULONGLONG>(size.QuadPart - 1) & 0xFFFFFFFFu);
        at.OffsetHigh = static_cast<DWORD>(static_cast<ULONGLONG>(size.QuadPart - 1) >> 32);
        char last = '\n';
        DWORD got = 0;
        lineEndFirst = ReadFile(file, &last, 1, &got, &at) && got == 1 && last != '\n';
    }
    std::string withLineEnd;
    const std::string *text = &line;
    if (lineEndFirst && line.size() < MAXDWORD) {
        withLineEnd = '\n' + line;
        text = &withLineEnd;
    }

    DWORD written = 0;
    BOOL ok = WriteFile(file, text->data(), static_cast<DWORD>(text->size()), &written, nullptr);
    turn.giveBack();
    CloseHandle(file);
    return ok && written == text->size() ? StoreResult::written : StoreResult::failed;
}

}  // namespace kestrum::platform
