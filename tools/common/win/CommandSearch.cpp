// This file finds a command's program file on Windows (see
// CommandSearch.h): a command with a directory as it is (or with ".exe"), a
// bare one through SearchPathW over %PATH%'s directories.
#include <windows.h>

#include <vector>

#include "CommandSearch.h"

namespace tqtools {

namespace {

std::wstring environmentValue(const wchar_t *name)
{
    DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
    if (size == 0)
        return std::wstring();
    std::wstring value(size, L'\0');
    DWORD length = GetEnvironmentVariableW(name, value.data(), size);
    // The first call's size counts the terminating null and the second's length does not: 5
    // characters give 6, then 5. A length not below size means the value grew in between, and the
    // result is empty, as for an unset variable.
    value.resize(length < size ? length : 0);
    return value;
}

bool hasExtension(const std::wstring &command)
{
    size_t dot = command.find_last_of(L'.');
    size_t separator = command.find_last_of(L"\\/:");
    // A dot before the last separator belongs to a directory, so C:\v1.2\tool has no extension.
    return dot != std::wstring::npos && (separator == std::wstring::npos || dot > separator);
}

bool exists(const std::wstring &path)
{
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace

bool findCommand(const CommandText &command, CommandText &path)
{
    if (command.find_first_of(L"\\/:") != std::wstring::npos) {
        if (!hasExtension(command) && exists(command + L".exe")) {
            path = command + L".exe";
            return true;
        }
        if (exists(command)) {
            path = command;
            return true;
        }
        return false;
    }
    std::wstring searchPath = environmentValue(L"PATH");
    const wchar_t *directories = searchPath.empty() ? nullptr : searchPath.c_str();
    // SearchPathW appends the extension only to a name without one, so the first pass already
    // finds tool.bat; the null pass is for a file named just tool.
    for (const wchar_t *extension : {L".exe", static_cast<const wchar_t *>(nullptr)}) {
        std::vector<wchar_t> buffer(MAX_PATH);
        for (;;) {
            DWORD length = SearchPathW(directories, command.c_str(), extension, static_cast<DWORD>(buffer.size()),
                                       buffer.data(), nullptr);
            if (length == 0)
                break;
            // When the buffer is too small, length is the size needed, so only a smaller length
            // means the path was written.
            if (length < buffer.size()) {
                path.assign(buffer.data(), length);
                return true;
            }
            buffer.resize(length + 1);
        }
    }
    return false;
}

}  // namespace tqtools
