// This file contains the fuzz target for preference files: the input is a
// domain's file. What is read from it must agree with itself, and a store
// into it must keep every other key, or leave a damaged file as it was.
#include <Ulvakit/Ulvakit.h>

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

#include "FuzzSupport.h"

namespace {

const char kDomain[] = "fuzz.domain";
const char kAddedKey[] = "fuzz \xC3\xA9 added";

std::string readWhole(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    setenv("ULVAKIT_PREFERENCES_DIR", fuzzing::scratchDirectory().c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string path = fuzzing::scratchDirectory() + "/" + kDomain + ".json";
    if (!fuzzing::writeWhole(path, data, size))
        fuzzing::fail("the preference file could not be written");
    uk_value *domain = uk_text_literal(kDomain);
    uk_value *added = uk_text_literal(kAddedKey);

    uk_value *before = uk_preferences_copy_domain(domain);
    if (before == nullptr) {
        // A file that holds no preferences has no key either, and a store leaves it alone.
        uk_value *value = uk_preferences_copy_value(added, domain);
        if (value != nullptr)
            fuzzing::fail("a key was read from a file that holds no preferences");
        if (uk_preferences_store(added, uk_boolean_get(1), domain) != UK_ERROR_DAMAGED_FILE)
            fuzzing::fail("a store into a damaged file was not refused as damaged");
        std::string after = readWhole(path);
        if (after.size() != size || (size > 0 && after.compare(0, size, reinterpret_cast<const char *>(data), size) != 0))
            fuzzing::fail("a refused store changed the damaged file");
        return 0;
    }
    if (uk_value_kind(before) != UK_KIND_MAP)
        fuzzing::fail("a domain's preferences are not a map");

    // Each key read alone is what the whole domain holds under it.
    uk_index count = uk_map_count(before);
    for (uk_index i = 0; i < count && i < 4; ++i) {
        uk_value *key = uk_map_key_at(before, i);
        uk_value *value = uk_preferences_copy_value(key, domain);
        if (value == nullptr || !fuzzing::sameDescription(value, uk_map_get(before, key)))
            fuzzing::fail("a key read alone differs from the domain's value");
        uk_value_drop(value);
    }

    // Storing a new key keeps the others; removing it again gives the same domain.
    uk_value *stored = count > 0 ? uk_map_get(before, uk_map_key_at(before, 0)) : uk_boolean_get(0);
    bool addedBefore = uk_map_get(before, added) != nullptr;
    uk_status status = uk_preferences_store(added, stored, domain);
    if (status == UK_OK) {
        uk_value *after = uk_preferences_copy_domain(domain);
        if (after == nullptr || uk_map_count(after) != count + (addedBefore ? 0 : 1))
            fuzzing::fail("a store changed the number of other keys");
        for (uk_index i = 0; i < uk_map_count(after); ++i) {
            uk_value *key = uk_map_key_at(after, i);
            const uk_value *expected = uk_text_compare(key, added, 0) == UK_ORDER_SAME ? stored : uk_map_get(before, key);
            if (!fuzzing::sameDescription(uk_map_get(after, key), expected))
                fuzzing::fail("a key read back after a store differs");
        }
        uk_value_drop(after);
        if (!addedBefore) {
            if (uk_preferences_store(added, nullptr, domain) != UK_OK)
                fuzzing::fail("a key just stored could not be removed");
            uk_value *removed = uk_preferences_copy_domain(domain);
            if (!fuzzing::sameDescription(removed, before))
                fuzzing::fail("storing and removing a key changed the domain");
            uk_value_drop(removed);
        }
    } else if (status != UK_ERROR_BAD_ARGUMENT) {
        // Only a file that would outgrow the limits once rewritten may refuse a value read from it.
        fuzzing::fail("a value read from a file could not be stored back");
    }
    uk_value_drop(before);
    return 0;
}
