// This file maps mutex names to object file names and back, one to one and
// within the object directories, and refuses the names the Windows kernel
// refuses. It also answers nm_object_path.
#include "Names.h"

#include <unistd.h>

#include <nettle/sha2.h>

#include <cstring>

#include "Layout.h"
#include "NamedMutex/NamedMutex.h"

namespace namedmutex {

static bool startsWith(const char16_t *text, const char16_t *prefix)
{
    for (; *prefix; ++text, ++prefix)
        if (*text != *prefix)
            return false;
    return true;
}

static bool equals(const char16_t *text, const char16_t *other)
{
    for (; *text && *text == *other; ++text, ++other) {
    }
    return *text == *other;
}

static bool keptAsIs(char16_t unit)
{
    return (unit >= u'a' && unit <= u'z') || (unit >= u'A' && unit <= u'Z') || (unit >= u'0' && unit <= u'9') ||
           unit == u'_' || unit == u'-';
}

// The prefixes a name may lead with, as spelt, and the scope each selects.
// The session's namespace: on Linux a user's processes share one, as they
// share Local\ (see README.md).
struct ScopePrefix {
    const char16_t *spelt;
    std::size_t units;
    Scope scope;
};
constexpr ScopePrefix kScopePrefixes[] = {
    {u"Global\\", 7, Scope::Global},
    {u"Local\\", 6, Scope::Local},
    {u"Session\\", 8, Scope::Local},
};

const char16_t *splitScope(const char16_t *name, Scope &scope, const char16_t **prefix)
{
    for (const ScopePrefix &known : kScopePrefixes)
        if (startsWith(name, known.spelt)) {
            scope = known.scope;
            if (prefix)
                *prefix = known.spelt;
            return name + known.units;
        }
    scope = Scope::Local;
    if (prefix)
        *prefix = u"";
    return name;
}

const char16_t *scopePrefix(Scope scope)
{
    return scope == Scope::Global ? kScopePrefixes[0].spelt : kScopePrefixes[1].spelt;
}

std::string digestFileName(const char16_t *rest, std::size_t units)
{
    // The units in little-endian order, whatever this machine's.
    struct sha256_ctx context;
    sha256_init(&context);
    for (std::size_t i = 0; i < units; ++i) {
        const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(rest[i] & 0xFF), static_cast<std::uint8_t>(rest[i] >> 8)};
        sha256_update(&context, sizeof bytes, bytes);
    }
    std::uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&context, sizeof digest, digest);
    static const char hex[] = "0123456789abcdef";
    std::string file = kDigestFilePrefix;
    for (std::uint8_t byte : digest) {
        file.push_back(hex[byte >> 4]);
        file.push_back(hex[byte & 0xF]);
    }
    return file;
}

std::uint32_t parseName(const char16_t *name, ObjectName &out)
{
    // A leading backslash names the root of the object namespace.
    if (name[0] == u'\\')
        return NM_ERROR_BAD_PATHNAME;
    Scope scope;
    const char16_t *rest = splitScope(name, scope);
    // An empty name after the prefix, or an empty path component.
    if (rest[0] == 0 || rest[0] == u'\\')
        return NM_ERROR_INVALID_NAME;
    for (const char16_t *unit = rest; *unit; ++unit)
        if (*unit == u'\\')
            return NM_ERROR_PATH_NOT_FOUND;
    // These names belong to the links that make up the namespaces: they are
    // there, and they are not mutexes.
    if (equals(rest, u"Global") || equals(rest, u"Local") || equals(rest, u"Session"))
        return NM_ERROR_INVALID_HANDLE;

    std::size_t units = 0;
    while (rest[units])
        ++units;
    if (static_cast<std::size_t>(rest - name) + units > kMaxNameUnits)
        return NM_ERROR_FILENAME_EXCED_RANGE;

    // Every unit outside [A-Za-z0-9_-] becomes '.' and four hex digits, so the
    // mapping is one to one, and no name gives a path, "." or "..". A name
    // whose file name would be too long is named by its digest instead; its
    // object stores the name, and an open checks it.
    const std::string prefix = scope == Scope::Global ? kGlobalFilePrefix : "";
    std::string file = prefix;
    static const char hex[] = "0123456789abcdef";
    for (const char16_t *unit = rest; *unit && file.size() <= kMaxFileName; ++unit) {
        char16_t c = *unit;
        if (keptAsIs(c)) {
            file.push_back(static_cast<char>(c));
        } else {
            file.push_back('.');
            file.push_back(hex[(c >> 12) & 0xF]);
            file.push_back(hex[(c >> 8) & 0xF]);
            file.push_back(hex[(c >> 4) & 0xF]);
            file.push_back(hex[c & 0xF]);
        }
    }
    if (file.size() > kMaxFileName)
        file = prefix + digestFileName(rest, units);
    out.scope = scope;
    out.fileName = std::move(file);
    out.rest.assign(rest);
    return NM_ERROR_SUCCESS;
}

std::uint32_t parseGivenName(const char16_t *name, ObjectName &out)
{
    if (!name || !name[0])
        return NM_ERROR_INVALID_NAME;
    return parseName(name, out);
}

const char *reasonForName(std::uint32_t error)
{
    switch (error) {
    case NM_ERROR_BAD_PATHNAME:
        return "a name that starts with a backslash";
    case NM_ERROR_INVALID_NAME:
        return "nothing, or an empty part, after the prefix";
    case NM_ERROR_PATH_NOT_FOUND:
        return "a backslash in the name after its prefix";
    case NM_ERROR_INVALID_HANDLE:
        return "the name of a namespace's link, not of a mutex";
    case NM_ERROR_FILENAME_EXCED_RANGE:
        return "a name longer than 32766 UTF-16 units in all";
    default:
        return "a name that cannot name a mutex";
    }
}

bool nameOfFile(Scope scope, const std::string &fileName, std::u16string &rest)
{
    std::size_t at = 0;
    if (scope == Scope::Global) {
        const std::size_t prefix = sizeof kGlobalFilePrefix - 1;
        if (fileName.compare(0, prefix, kGlobalFilePrefix) != 0)
            return false;
        at = prefix;
    }
    // A digest says nothing of its name: the object's stored name does.
    if (fileName.compare(at, sizeof kDigestFilePrefix - 1, kDigestFilePrefix) == 0) {
        rest.clear();
        return fileName.size() == at + sizeof kDigestFilePrefix - 1 + 2 * SHA256_DIGEST_SIZE;
    }
    auto hexValue = [](char c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    rest.clear();
    while (at < fileName.size()) {
        char c = fileName[at];
        if (keptAsIs(static_cast<unsigned char>(c))) {
            rest.push_back(static_cast<char16_t>(c));
            ++at;
            continue;
        }
        if (c != '.' || fileName.size() - at < 5)
            return false;
        unsigned unit = 0;
        for (std::size_t i = 1; i <= 4; ++i) {
            int digit = hexValue(fileName[at + i]);
            if (digit < 0)
                return false;
            unit = unit << 4 | static_cast<unsigned>(digit);
        }
        // Only units that are escaped when a name is mapped; anything else is
        // a second spelling no name has.
        if (keptAsIs(static_cast<char16_t>(unit)))
            return false;
        rest.push_back(static_cast<char16_t>(unit));
        at += 5;
    }
    // Exactly the names parseName maps to this file.
    if (rest.empty())
        return false;
    std::u16string full = scopePrefix(scope) + rest;
    ObjectName check;
    return parseName(full.c_str(), check) == 0 && check.fileName == fileName;
}

}  // namespace namedmutex

using namespace namedmutex;

extern "C" {

NM_EXTERN(uint32_t) nm_name_scope(const char16_t *name, uint32_t *global)
{
    if (!name)
        return 0;
    Scope scope;
    const char16_t *rest = splitScope(name, scope);
    if (global)
        *global = scope == Scope::Global ? 1u : 0u;
    return static_cast<uint32_t>(rest - name);
}

NM_EXTERN(uint32_t) nm_object_path(const char16_t *name, char *path, uint32_t capacity)
{
    if (!path && capacity != 0)
        return NM_ERROR_INVALID_PARAMETER;
    try {
        ObjectName parsed;
        std::uint32_t error = parseGivenName(name, parsed);
        if (error)
            return error;
        std::string full = objectPath(parsed, ::geteuid());
        if (full.size() + 1 > capacity)
            return NM_ERROR_INSUFFICIENT_BUFFER;
        std::memcpy(path, full.c_str(), full.size() + 1);
        return NM_ERROR_SUCCESS;
    } catch (...) {
        return NM_ERROR_NOT_ENOUGH_MEMORY;
    }
}

}  // extern "C"
