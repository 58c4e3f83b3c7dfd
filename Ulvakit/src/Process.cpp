// This file contains what the framework knows of the running process: its
// main bundle and its program name.
#include <optional>
#include <string>

#include "Json.h"
#include "Platform.h"

using namespace ulvakit;

uk_value *ulvakit::bundleFromDescriptor(const char *bytes, size_t count)
{
    nlohmann::json object;
    if (!parseJson(bytes, count, object) || !object.is_object())
        return nullptr;
    uk_value *info = valueFromJson(object);
    uk_value *identifier = uk_map_get(info, uk_text_literal("identifier"));
    if (identifier != nullptr && identifier->kind != UK_KIND_TEXT)
        identifier = nullptr;
    try {
        return new Bundle(info, identifier);
    } catch (...) {
        uk_value_drop(info);
        throw;
    }
}

namespace {

uk_value *findMainBundle()
{
    try {
        std::optional<std::string> executable = platform::executablePath();
        std::string contents;
        if (!executable || platform::readFile(*executable + ".bundle.json", kMaximumFileSize, contents) !=
                               platform::ReadResult::ok)
            return nullptr;
        return bundleFromDescriptor(contents.data(), contents.size());
    } catch (...) {
        return nullptr;
    }
}

}  // namespace

extern "C" {

UK_EXTERN(uk_value *) uk_bundle_get_main(void)
{
    // Looked for once; the bundle lives as long as the process.
    static uk_value *const mainBundle = findMainBundle();
    return mainBundle;
}

UK_EXTERN(const char **) uk_program_name(void)
{
    return platform::programName();
}

}  // extern "C"
