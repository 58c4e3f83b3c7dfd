// This file contains the log writer: one formatted text becomes one entry in
// the system log under the facility "TQLog" at severity 5.
#include <cstdlib>

#include <Kestrum/Kestrum.h>

#include "TQLog.h"

namespace {
const char *const kTQLogFacility = "TQLog";
const int kTQLogSeverity = 5;
}

void TQLogMessage(const uk_value *format, ...)
{
    va_list args;
    va_start(args, format);
    TQLogMessageV(format, args);
    va_end(args);
}

void TQLogMessageV(const uk_value *format, va_list args)
{
    uk_value *message = uk_text_create_formatted_list(UK_ALLOCATOR_DEFAULT, nullptr, format, args);
    if (message == nullptr)
        return;
    TQLogWriteString(message);
    uk_value_drop(message);
}

void TQLogWriteString(const uk_value *message)
{
    uk_span range = {0, uk_text_length(message)};
    uk_index size = uk_text_encoding_bound(range.count, UK_ENCODING_UTF8);
    if (size <= 0)
        return;
    // One extra byte for the terminating NUL.
    uint8_t *buffer = static_cast<uint8_t *>(std::malloc(static_cast<size_t>(size) + 1));
    if (buffer == nullptr)
        return;
    uk_index bytesUsed = 0;
    uk_text_export(message, range, UK_ENCODING_UTF8, 0, 0, buffer, size, &bytesUsed);
    // Whatever was converted is written, even when the conversion stopped early.
    if (bytesUsed > 0 && bytesUsed <= size) {
        buffer[bytesUsed] = '\0';
        TQLogWriteUTF8(reinterpret_cast<const char *>(buffer));
    }
    std::free(buffer);
}

void TQLogWriteUTF8(const char *text)
{
    // No client outlives its message, so no state is shared between threads.
    ks_client *client = ks_client_open(nullptr, kTQLogFacility, 0);
    ks_entry *entry = ks_entry_new(KS_ENTRY_PLAIN);
    // The text is always an argument, never a format: a "%" in it stays as it is.
    ks_write(client, entry, kTQLogSeverity, "%s", text);
    ks_entry_free(entry);
    ks_client_close(client);
}
