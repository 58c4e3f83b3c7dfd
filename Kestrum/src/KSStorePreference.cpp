// This file contains the store named in the user's preferences: the key
// "Store" in the domain "Kestrum", read once per process through Ulvakit.
#include "KSStorePreference.h"

#include <cstdint>
#include <vector>

#include <Ulvakit/Ulvakit.h>

namespace kestrum {

namespace {

bool absolutePath(const std::string &path)
{
    if (!path.empty() && (path[0] == '/' || path[0] == '\\'))
        return true;  // "/var/log/x", "\\server\share\x"
    // "C:\x" or "C:/x" on Windows.
    return path.size() > 2 && path[1] == ':' && (path[2] == '\\' || path[2] == '/') &&
           ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
}

std::string readPreferredStore()
{
    uk_value *value = uk_preferences_copy_value(uk_text_literal("Store"), uk_text_literal("Kestrum"));
    std::string path;
    if (uk_value_kind(value) == UK_KIND_TEXT) {
        uk_span all = {0, uk_text_length(value)};
        uk_index bound = uk_text_encoding_bound(all.count, UK_ENCODING_UTF8);
        std::vector<std::uint8_t> bytes(bound > 0 ? static_cast<size_t>(bound) : 1);
        uk_index used = 0;
        // Lossless: a text that is not Unicode names no store.
        if (uk_text_export(value, all, UK_ENCODING_UTF8, 0, 0, bytes.data(), bound, &used) == all.count)
            path.assign(reinterpret_cast<const char *>(bytes.data()), static_cast<size_t>(used));
    }
    uk_value_drop(value);
    if (!absolutePath(path) || path.find('\0') != std::string::npos)
        path.clear();
    return path;
}

}  // namespace

const std::string &preferredStore()
{
    static const std::string path = readPreferredStore();
    return path;
}

}  // namespace kestrum
