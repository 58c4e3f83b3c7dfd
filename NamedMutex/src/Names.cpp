// This file maps mutex names to object file names, one to one and within the
// object directories, and refuses the names the Windows kernel refuses.
#include "Names.h"

#include "NamedMutex/NamedMutex.h"

namespace nm_internal {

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

const char16_t *splitScope(const char16_t *name, Scope &scope)
{
    scope = Scope::Local;
    if (startsWith(name, u"Global\\")) {
        scope = Scope::Global;
        return name + 7;
    }
    if (startsWith(name, u"Local\\"))
        return name + 6;
    return name;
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

    // Every unit outside [A-Za-z0-9_-] becomes '.' and four hex digits, so the
    // mapping is one to one, and no name gives a path, "." or "..".
    std::string file = scope == Scope::Global ? kGlobalFilePrefix : "";
    static const char hex[] = "0123456789abcdef";
    for (const char16_t *unit = rest; *unit; ++unit) {
        if (file.size() > kMaxFileName)
            return NM_ERROR_FILENAME_EXCED_RANGE;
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
        return NM_ERROR_FILENAME_EXCED_RANGE;
    out.scope = scope;
    out.fileName = std::move(file);
    return NM_ERROR_SUCCESS;
}

}  // namespace nm_internal
