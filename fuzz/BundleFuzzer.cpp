// This file contains the fuzz target for bundle descriptors: the input is the
// descriptor file's contents, and every bundle made from it is checked against
// the same text read as a plain JSON value. The file itself is not read here:
// reading any file costs a 1 MiB buffer, which would slow the fuzzing a
// hundredfold, and the preferences target reads real files already.
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>

#include "FuzzSupport.h"
#include "Json.h"

using namespace ulvakit;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string contents(reinterpret_cast<const char *>(data), size);
    uk_value *bundle = nullptr;
    try {
        bundle = bundleFromDescriptor(contents.data(), contents.size());
    } catch (const std::bad_alloc &) {
        return 0;
    }
    uk_value *plain = uk_value_create_from_json(contents.data(), contents.size());
    if (bundle == nullptr) {
        // Only a descriptor that is not a JSON object makes no bundle.
        if (plain != nullptr && uk_value_kind(plain) == UK_KIND_MAP)
            fuzzing::fail("a JSON object made no bundle");
        uk_value_drop(plain);
        return 0;
    }
    if (uk_value_kind(bundle) != UK_KIND_BUNDLE || plain == nullptr || uk_value_kind(plain) != UK_KIND_MAP)
        fuzzing::fail("a bundle came from something other than a JSON object");

    // The identifier is the object's "identifier" when that is a text, else none.
    uk_value *identifier = uk_bundle_get_identifier(bundle);
    uk_value *expected = uk_map_get(plain, uk_text_literal("identifier"));
    if (uk_value_kind(expected) != UK_KIND_TEXT)
        expected = nullptr;
    if ((identifier == nullptr) != (expected == nullptr) ||
        (identifier != nullptr && uk_text_compare(identifier, expected, 0) != UK_ORDER_SAME))
        fuzzing::fail("the identifier is not the object's \"identifier\" text");

    // A bundle describes itself as its descriptor's object, and ignores hold and drop.
    if (uk_value_hold(bundle) != bundle)
        fuzzing::fail("holding a bundle returned another value");
    uk_value_drop(bundle);
    uk_value_drop(bundle);
    if (!fuzzing::sameDescription(bundle, plain))
        fuzzing::fail("the bundle's description is not its object's");
    uk_value *described = uk_value_copy_description(bundle);
    uk_index length = uk_text_length(described);
    uk_index used = 0;
    uk_text_export(described, uk_span{0, length}, UK_ENCODING_UTF8, '?', 0, nullptr, 0, &used);
    uk_value_drop(described);

    uk_value_drop(plain);
    delete bundle;
    return 0;
}
