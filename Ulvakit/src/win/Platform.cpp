// This file implements the framework's platform layer on Windows, through the
// wide (UTF-16) system calls.
#include "Platform.h"

#include <windows.h>

#include <atomic>
#include <cwctype>
#include <mutex>
#include <string>
#include <vector>

#include <TextLayer/WideText.h>

namespace ulvakit::platform {

namespace {

// Answers the same queries as the Linux side through Windows calls, converting UTF-8 arguments to
// UTF-16 on the way in and results back on the way out. Text that cannot be converted makes a
// query fail. Variable-length answers are fetched in a loop that enlarges the buffer until they
// fit. replaceFile writes, flushes and closes a temporary file before moving it over the target;
// the directory must already exist, which makeDirectories can see to. Only the cached program name
// and the counter for temporary names last between calls.
std::optional<std::wstring> moduleFileName()
{
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0)
            return std::nullopt;
        // A truncated name fills the whole buffer.
        if (length < buffer.size())
            return std::wstring(buffer.data(), length);
        // Doubling from 260 gives 520, 1040 and so on up to 33280, the first size past this bound.
        // That exceeds the longest path Windows supports, so a larger buffer would not help.
        if (buffer.size() >= 32768)
            return std::nullopt;
        buffer.resize(buffer.size() * 2);
    }
}

bool isDirectory(const std::wstring &path)
{
    DWORD attributes = GetFileAttributesW(path.c_str());
    // The first test is needed because INVALID_FILE_ATTRIBUTES has every bit set, the directory
    // bit included, and would make a missing path look like a directory.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Works from the leaf upwards: it recurses until a parent exists, then makes the directories on
// the way back. The result for the parent is not looked at, because without a parent
// CreateDirectoryW fails for the child as well.
bool makeDirectoriesWide(const std::wstring &path, int depth)
{
    if (isDirectory(path))
        return true;
    // Bounds the recursion, and with it the stack used, for a path with very many components.
    if (depth > 512)
        return false;
    // Trailing separators are passed over, so "C:\a\b\" has the parent "C:\a". A separator at
    // position 0 leaves no parent to make.
    size_t end = path.find_last_not_of(L"\\/");
    size_t separator = end == std::wstring::npos ? std::wstring::npos : path.find_last_of(L"\\/", end);
    if (separator != std::wstring::npos && separator > 0) {
        std::wstring parent = path.substr(0, separator);
        // A drive ("C:") or the root of a share needs no making.
        if (parent.back() != L':' && parent.find_first_not_of(L"\\/") != std::wstring::npos)
            makeDirectoriesWide(parent, depth + 1);
    }
    if (CreateDirectoryW(path.c_str(), nullptr))
        return true;
    // The name may have been taken since the first check, by another process making the same
    // directory or by a plain file; only the directory counts as success.
    return GetLastError() == ERROR_ALREADY_EXISTS && isDirectory(path);
}

bool writeAll(HANDLE file, const std::string &contents)
{
    size_t written = 0;
    while (written < contents.size()) {
        // WriteFile takes a 32-bit count, so large contents go out in pieces of at most 0x10000000
        // bytes (256 MiB): 600 MiB takes pieces of 256, 256 and 88.
        DWORD chunk = static_cast<DWORD>(contents.size() - written > 0x10000000 ? 0x10000000 : contents.size() - written);
        DWORD done = 0;
        // A successful call that wrote nothing is treated as failure, since the loop would
        // otherwise never advance.
        if (!WriteFile(file, contents.data() + written, chunk, &done, nullptr) || done == 0)
            return false;
        written += done;
    }
    return true;
}

}  // namespace

std::optional<std::string> environment(const char *name)
{
    try {
        std::wstring wideName;
        if (!textlayer::wideFromUtf8(name, wideName))
            return std::nullopt;
        // The process environment block, which every C runtime in the process updates.
        std::vector<wchar_t> buffer(256);
        for (;;) {
            // A length of 0 can mean an empty value or an unset variable. Clearing the error first
            // keeps one left by an earlier call from making an empty value look unset.
            SetLastError(ERROR_SUCCESS);
            DWORD length = GetEnvironmentVariableW(wideName.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
            if (length == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND)
                return std::nullopt;
            // On success the length leaves out the terminator; when the buffer is too small it is
            // the size needed with the terminator. A value of 255 characters fits in 256, while
            // one of 256 returns 257 and goes round again.
            if (length < buffer.size()) {
                std::string value;
                if (!textlayer::utf8FromWide(buffer.data(), length, value))
                    return std::nullopt;
                return value;
            }
            // The loop asks again rather than assuming a fit, because another thread may lengthen
            // the value between the two calls.
            buffer.resize(length);
        }
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<std::string> defaultPreferencesDirectory()
{
    try {
        std::optional<std::string> appData = environment("APPDATA");
        if (!appData || appData->empty())
            return std::nullopt;
        return *appData + "\\Ulvakit\\Preferences";
    } catch (...) {
        return std::nullopt;
    }
}

bool domainAllowed(const std::string &domain)
{
    // Characters that Windows file names cannot hold (":" would name a stream).
    if (domain.find_first_of("<>:\"|?*") != std::string::npos)
        return false;
    // Device names are devices in every directory, whatever follows the first dot.
    std::string base = domain.substr(0, domain.find('.'));
    // With the extension gone, trailing spaces go too, so "con .txt" becomes "con" and is refused
    // once it is in upper case. Only a to z are folded, which keeps the result independent of the
    // locale.
    while (!base.empty() && base.back() == ' ')
        base.pop_back();
    for (char &c : base)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    static const char *const devices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    for (const char *device : devices)
        if (base == device)
            return false;
    // Refuses COM0 to COM9 and LPT0 to LPT9. The size test comes first so that base[3] exists;
    // "COM10" has five characters and passes.
    if (base.size() == 4 && (base.compare(0, 3, "COM") == 0 || base.compare(0, 3, "LPT") == 0) && base[3] >= '0' &&
        base[3] <= '9')
        return false;
    return true;
}

char pathSeparator()
{
    return '\\';
}

std::optional<std::string> executablePath()
{
    try {
        std::optional<std::wstring> path = moduleFileName();
        std::string utf8;
        if (!path || !textlayer::utf8FromWide(path->data(), path->size(), utf8))
            return std::nullopt;
        return utf8;
    } catch (...) {
        return std::nullopt;
    }
}

const char **programName()
{
    // The executable's file name without ".exe", made once and kept for the process.
    static const char *name = []() -> const char * {
        try {
            std::optional<std::wstring> path = moduleFileName();
            if (!path)
                return nullptr;
            size_t slash = path->find_last_of(L"\\/");
            std::wstring file = slash == std::wstring::npos ? *path : path->substr(slash + 1);
            // A file called just ".exe" keeps its name instead of becoming empty. The suffix is
            // compared in lower case, so "Tool.EXE" gives "Tool".
            if (file.size() > 4) {
                std::wstring suffix = file.substr(file.size() - 4);
                for (wchar_t &c : suffix)
                    c = static_cast<wchar_t>(std::towlower(c));
                if (suffix == L".exe")
                    file.resize(file.size() - 4);
            }
            std::string utf8;
            if (!textlayer::utf8FromWide(file.data(), file.size(), utf8))
                return nullptr;
            // The copy is never freed, because callers may hold the pointer for as long as the
            // process runs.
            char *copy = new char[utf8.size() + 1];
            utf8.copy(copy, utf8.size());
            copy[utf8.size()] = '\0';
            return copy;
        } catch (...) {
            return nullptr;
        }
    }();
    // The address is never null, but the pointer it leads to is null when the name could not be
    // had, so callers check that as well.
    return &name;
}

ReadResult readFile(const std::string &path, size_t limit, std::string &contents)
{
    std::wstring widePath;
    try {
        if (!textlayer::wideFromUtf8(path, widePath))
            return ReadResult::missing;
    } catch (...) {
        return ReadResult::failed;
    }
    // Sharing all three kinds of access lets other processes write, rename or delete the file
    // while it is being read.
    HANDLE file = CreateFileW(widePath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? ReadResult::missing
                                                                               : ReadResult::failed;
    }
    ReadResult result = ReadResult::ok;
    try {
        LARGE_INTEGER size;
        // Only disk files are read; pipes and consoles fail here before a read could wait on them.
        if (GetFileType(file) != FILE_TYPE_DISK || !GetFileSizeEx(file, &size)) {
            result = ReadResult::failed;
        } else if (static_cast<unsigned long long>(size.QuadPart) > limit) {
            result = ReadResult::tooLarge;
        } else {
            // The size may change while we read: read one byte past the limit to see it.
            contents.assign(limit + 1, '\0');
            size_t filled = 0;
            while (filled < contents.size()) {
                DWORD chunk = static_cast<DWORD>(contents.size() - filled > 0x10000000 ? 0x10000000
                                                                                        : contents.size() - filled);
                DWORD count = 0;
                if (!ReadFile(file, contents.data() + filled, chunk, &count, nullptr)) {
                    result = ReadResult::failed;
                    break;
                }
                if (count == 0)
                    break;
                filled += count;
            }
            if (result == ReadResult::ok && filled > limit)
                result = ReadResult::tooLarge;
            // Drops the unused tail on success and discards partial data on failure, so the caller
            // never sees half a file as a result of reading.
            contents.resize(result == ReadResult::ok ? filled : 0);
        }
    } catch (...) {
        result = ReadResult::failed;
    }
    CloseHandle(file);
    return result;
}

bool makeDirectories(const std::string &path)
{
    try {
        std::wstring widePath;
        return !path.empty() && textlayer::wideFromUtf8(path, widePath) && makeDirectoriesWide(widePath, 0);
    } catch (...) {
        return false;
    }
}

bool replaceFile(const std::string &path, const std::string &contents)
{
    try {
        std::wstring target;
        if (!textlayer::wideFromUtf8(path, target))
            return false;
        // The process id and a counter keep temporary names of threads and processes apart.
        static std::atomic<unsigned> counter{0};
        // For "x.json" in process 1234 this gives a name like "x.json.tmp-1234-0-5000". The tick
        // count helps to avoid a leftover from an earlier process that had the same id.
        std::wstring temporary = target + L".tmp-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                                 std::to_wstring(counter.fetch_add(1)) + L"-" + std::to_wstring(GetTickCount());
        // CREATE_NEW fails if the name exists, so no other file is overwritten, and the share mode
        // of 0 keeps others out until the handle is closed.
        HANDLE file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                  nullptr);
        if (file == INVALID_HANDLE_VALUE)
            return false;
        bool written = writeAll(file, contents) && FlushFileBuffers(file);
        // The handle is closed whether or not the write succeeded; while it was open without
        // sharing, neither the move nor the deletion below could work.
        written = CloseHandle(file) && written;
        if (!written ||
            !MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            // Removes only the temporary file; the target keeps its old contents.
            DeleteFileW(temporary.c_str());
            return false;
        }
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace ulvakit::platform
