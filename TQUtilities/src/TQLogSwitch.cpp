// This file contains the log switch: the "ShouldLog" preference of the calling
// application, read once per load of the library and cached as a log level.
#include <atomic>
#include <cstring>

#include "TQLog.h"
#include "TQLogTexts.h"

namespace {

// The one value shared between threads. Threads that resolve at the same time
// all store the same level, so no lock is needed.
std::atomic<int32_t> cachedLevel{kTQLogLevelUnresolved};

// The level that "ShouldLog" in domain gives, with the trace line when traced.
int32_t levelIn(const uk_value *domain, bool traced)
{
    uk_value *key = TQSTR(kTQLogPreferenceKey);
    uk_value *value = uk_preferences_copy_value(key, domain);
    // The trace line is written whatever the switch says, also for a missing
    // value; quietly, so that with logging off nothing else is ever said.
    static const TQLogDetails quiet = {nullptr, 0, 0, 0, 1};
    if (traced)
        TQLogMessageWith(&quiet, TQSTR(kTQLogTraceFormat), domain, value);
    if (value == nullptr)
        return kTQLogLevelUnresolved;
    int32_t level = TQLogLevelOfValue(value);
    uk_value_drop(value);
    return level;
}

}  // namespace

int32_t TQLogLevelForDomain(const uk_value *domain)
{
    return levelIn(domain, true);
}

int TQLogMayBeOn(void)
{
    return cachedLevel.load(std::memory_order_acquire) != kTQLogLevelNone;
}

int32_t TQLogLevelOfProgram(int traced)
{
    int32_t level = kTQLogLevelUnresolved;
    uk_value *bundle = uk_bundle_get_main();
    if (bundle != nullptr) {
        uk_value *identifier = uk_bundle_get_identifier(bundle);
        if (identifier != nullptr)
            level = levelIn(identifier, traced != 0);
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
                level = levelIn(wrappedName, traced != 0);
                uk_value_drop(wrappedName);
            }
        }
    }

    return level == kTQLogLevelUnresolved ? kTQLogLevelNone : level;
}

int32_t TQLogCurrentLevel(void)
{
    int32_t cached = cachedLevel.load(std::memory_order_acquire);
    if (cached != kTQLogLevelUnresolved)
        return cached;
    int32_t level = TQLogLevelOfProgram(1);
    cachedLevel.store(level, std::memory_order_release);
    return level;
}
