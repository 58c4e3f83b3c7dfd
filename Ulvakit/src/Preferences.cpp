// This file contains the preferences: one JSON object per domain in
// "<dir>/<domain>.json", read afresh on every copy and replaced whole on
// every store.
#include <optional>
#include <string>

#include "Json.h"
#include "Platform.h"
#include <TextLayer/Utf.h>

using namespace ulvakit;

namespace {

// Filled in by locate. The directory is kept apart from the path because a store has to create it
// before writing the file.
struct DomainFile {
    std::string directory;
    std::string path;
};

// Checks the domain and works out its file without touching the file itself. The members of file
// are set only when the result is UK_OK. Domain "app" in directory "/prefs" gives
// "/prefs/app.json".
uk_status locate(const uk_value *domain, DomainFile &file)
{
    const Text *text = asText(domain);
    if (text == nullptr)
        return UK_ERROR_BAD_DOMAIN;
    std::u16string units = text->units();
    std::string name;
    // An empty domain would name just ".json", and one with an unpaired surrogate has no UTF-8
    // form; both are refused.
    if (units.empty() || !textlayer::utf16ToUtf8(units, name))
        return UK_ERROR_BAD_DOMAIN;
    // A domain names one file inside the directory, never a path elsewhere.
    for (char16_t unit : units)
        if (unit == u'/' || unit == u'\\' || unit < 0x20 || (unit >= 0x7F && unit <= 0x9F))
            return UK_ERROR_BAD_DOMAIN;
    if (!platform::domainAllowed(name))
        return UK_ERROR_BAD_DOMAIN;

    std::optional<std::string> directory = platform::environment("ULVAKIT_PREFERENCES_DIR");
    // A variable that is set but empty counts as unset, so the default directory is used.
    if (!directory || directory->empty())
        directory = platform::defaultPreferencesDirectory();
    if (!directory || directory->empty())
        return UK_ERROR_NO_DIRECTORY;
    file.directory = *directory;
    char last = directory->back();
    // Adds a separator only if none is there, so "/prefs" and "/prefs/" lead to the same path. A
    // forward slash is accepted on every platform.
    if (last != '/' && last != platform::pathSeparator())
        *directory += platform::pathSeparator();
    file.path = *directory + name + ".json";
    return UK_OK;
}

enum class Load { ok, missing, damaged, failed };

// Reads and parses a domain's file. Missing is kept apart from damaged and failed because a store
// may create an absent file but must not overwrite one it could not understand or read. Only with
// ok is object usable.
Load loadObject(const std::string &path, nlohmann::json &object)
{
    std::string contents;
    switch (platform::readFile(path, kMaximumFileSize, contents)) {
    case platform::ReadResult::ok: break;
    case platform::ReadResult::missing: return Load::missing;
    case platform::ReadResult::tooLarge: return Load::damaged;
    case platform::ReadResult::failed: return Load::failed;
    }
    // Valid JSON that is not an object, such as a bare list, also counts as damaged, since keys
    // can be looked up only in an object.
    if (!parseJson(contents.data(), contents.size(), object) || !object.is_object())
        return Load::damaged;
    return Load::ok;
}

}  // namespace

extern "C" {

// Returns a new value that the caller owns. Nullptr covers a bad key or domain, an unreadable
// file, an absent key and a stored null alike.
UK_EXTERN(uk_value *) uk_preferences_copy_value(const uk_value *key, const uk_value *domain)
{
    try {
        const Text *keyText = asText(key);
        std::string keyUtf8;
        DomainFile file;
        if (keyText == nullptr || !textlayer::utf16ToUtf8(keyText->units(), keyUtf8) || locate(domain, file) != UK_OK)
            return nullptr;
        nlohmann::json object;
        if (loadObject(file.path, object) != Load::ok)
            return nullptr;
        auto found = object.find(keyUtf8);
        return found != object.end() ? valueFromJson(*found) : nullptr;
    } catch (...) {
        return nullptr;
    }
}

UK_EXTERN(uk_value *) uk_preferences_copy_domain(const uk_value *domain)
{
    try {
        DomainFile file;
        nlohmann::json object;
        if (locate(domain, file) != UK_OK || loadObject(file.path, object) != Load::ok)
            return nullptr;
        return valueFromJson(object);
    } catch (...) {
        return nullptr;
    }
}

// Reads the whole domain, changes one key and writes everything back. A null value removes the
// key. The domain is checked before the key and value, so its error is reported first. The other
// entries stay as parsed JSON and never pass through framework values, so nulls inside them
// survive.
UK_EXTERN(uk_status) uk_preferences_store(const uk_value *key, const uk_value *value, const uk_value *domain)
{
    try {
        DomainFile file;
        uk_status status = locate(domain, file);
        if (status != UK_OK)
            return status;
        const Text *keyText = asText(key);
        std::string keyUtf8;
        nlohmann::json converted;
        // The file itself is one level, so the value may use one level less than a file.
        if (keyText == nullptr || !textlayer::utf16ToUtf8(keyText->units(), keyUtf8) ||
            (value != nullptr && !jsonFromValue(value, kMaximumDepth - 1, converted)))
            return UK_ERROR_BAD_ARGUMENT;

        nlohmann::json object;
        switch (loadObject(file.path, object)) {
        case Load::ok:
            break;
        case Load::missing:
            // Removing a key from a domain without a file is already done, so neither a directory
            // nor a file is created.
            if (value == nullptr)
                return UK_OK;
            object = nlohmann::json::object();
            break;
        case Load::damaged:
            return UK_ERROR_DAMAGED_FILE;
        case Load::failed:
            return UK_ERROR_IO;
        }
        if (value == nullptr) {
            // Erase returns the number of keys removed. With 0 nothing changed, and the write is
            // skipped.
            if (object.erase(keyUtf8) == 0)
                return UK_OK;
        } else {
            object[keyUtf8] = std::move(converted);
        }
        std::string contents = object.dump(4) + "\n";
        // A file that could not be read back would lose every key.
        if (contents.size() > kMaximumFileSize)
            return UK_ERROR_BAD_ARGUMENT;
        // The directory must exist first, because replaceFile creates its new file there before
        // renaming it.
        if (!platform::makeDirectories(file.directory) || !platform::replaceFile(file.path, contents))
            return UK_ERROR_IO;
        return UK_OK;
    } catch (...) {
        return UK_ERROR_IO;
    }
}

// Gives the path whether or not the file exists, since only locate is used and nothing is read.
UK_EXTERN(uk_value *) uk_preferences_copy_path(const uk_value *domain)
{
    try {
        DomainFile file;
        if (locate(domain, file) != UK_OK)
            return nullptr;
        std::u16string units = textlayer::utf8ToUtf16Lenient(file.path);
        return units.size() <= INT32_MAX ? new Text(std::move(units)) : nullptr;
    } catch (...) {
        return nullptr;
    }
}

}  // extern "C"
