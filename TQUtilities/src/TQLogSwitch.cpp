// This file contains the log switch: the "ShouldLog" preference of the calling
// application, read once per load of the library and cached as a log level.
#include <atomic>
#include <cstring>

#include "TQLog.h"

namespace {

// The one value shared between threads. Threads that resolve at the same time
// all store the same level, so no lock is needed.
std::atomic<int32_t> cachedLevel{kTQLogLevelUnresolved};

// The level of a stored value: texts by the table; a boolean as the word
// "true" or "false" and an integer as its decimal text would give.
int32_t levelForValue(const uk_value *value)
{
    switch (uk_value_kind(value)) {
    case UK_KIND_TEXT:
        return TQLogLevelFromString(value);
    case UK_KIND_BOOLEAN:
        return TQLogLevelFromString(TQSTR(uk_boolean_truth(value) ? "true" : "false"));
    case UK_KIND_NUMBER: {
        int64_t integer = 0;
        if (!uk_number_integer(value, &integer))
            return kTQLogLevelUnresolved;
        uk_value *text = uk_text_create_formatted(UK_ALLOCATOR_DEFAULT, nullptr, TQSTR("%lld"),
                                                  static_cast<long long>(integer));
        if (text == nullptr)
            return kTQLogLevelUnresolved;
        int32_t level = TQLogLevelFromString(text);
        uk_value_drop(text);
        return level;
    }
    default:
        return kTQLogLevelUnresolved;
    }
}

}  // namespace

int32_t TQLogLevelFromString(const uk_value *value)
{
    for (int row = 9; row >= 0; --row) {
        if (uk_text_compare(value, TQSTR(levelStringTable[row].word), UK_COMPARE_IGNORING_CASE) == UK_ORDER_SAME)
            return levelStringTable[row].level;
    }
    return kTQLogLevelUnresolved;
}

int32_t TQLogLevelForDomain(const uk_value *domain)
{
    uk_value *key = TQSTR("ShouldLog");
    uk_value *value = uk_preferences_copy_value(key, domain);
    // The trace line is written whatever the switch says, also for a missing value.
    TQLogMessage(TQSTR("defaults key %@ in domain %@ is %@"), key, domain, value);
    if (value == nullptr)
        return kTQLogLevelUnresolved;
    int32_t level = levelForValue(value);
    uk_value_drop(value);
    return level;
}

int32_t TQLogCurrentLevel(void)
{
    int32_t cached = cachedLevel.load(std::memory_order_acquire);
    if (cached != kTQLogLevelUnresolved)
        return cached;

    int32_t level = kTQLogLevelUnresolved;
    uk_value *bundle = uk_bundle_get_main();
    if (bundle != nullptr) {
        uk_value *identifier = uk_bundle_get_identifier(bundle);
        if (identifier != nullptr)
            level = TQLogLevelForDomain(identifier);
    }

    // A level found in the main bundle's domain, 0 included, ends the search.
    if (level == kTQLogLevelUnresolved) {
        const char **programName = uk_program_name();
        if (programName != nullptr && *programName != nullptr) {
            size_t length = std::strlen(*programName);
            uk_value *wrappedName =
                length > INT32_MAX ? nullptr
                                   : uk_text_create_view(UK_ALLOCATOR_DEFAULT,
                                                         reinterpret_cast<const uint8_t *>(*programName),
                                                         static_cast<uk_index>(length), UK_ENCODING_UTF8, 0,
                                                         UK_ALLOCATOR_NONE);
            if (wrappedName != nullptr) {
                level = TQLogLevelForDomain(wrappedName);
                uk_value_drop(wrappedName);
            }
        }
    }

    if (level == kTQLogLevelUnresolved)
        level = kTQLogLevelNone;
    cachedLevel.store(level, std::memory_order_release);
    return level;
}
