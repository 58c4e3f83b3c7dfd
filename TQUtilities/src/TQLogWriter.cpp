// This file contains the log writer: one formatted text becomes one entry in
// the system log under the facility "TQLog" at severity 5, with the fields
// its writer gave (the mutex, the wait).
#include <cstdlib>

#include <Kestrum/Kestrum.h>

#include "TQLog.h"
#include "TQLogTexts.h"

void TQLogMessage(const uk_value *format, ...)
{
    va_list args;
    va_start(args, format);
    TQLogMessageWithV(nullptr, format, args);
    va_end(args);
}

void TQLogMessageV(const uk_value *format, va_list args)
{
    TQLogMessageWithV(nullptr, format, args);
}

void TQLogMessageWith(const TQLogDetails *details, const uk_value *format, ...)
{
    va_list args;
    va_start(args, format);
    TQLogMessageWithV(details, format, args);
    va_end(args);
}

void TQLogMessageWithV(const TQLogDetails *details, const uk_value *format, va_list args)
{
    uk_value *message = uk_text_create_formatted_list(UK_ALLOCATOR_DEFAULT, nullptr, format, args);
    if (message == nullptr)
        return;
    TQLogWriteStringWith(details, message);
    uk_value_drop(message);
}

void TQLogWriteString(const uk_value *message)
{
    TQLogWriteStringWith(nullptr, message);
}

void TQLogWriteStringWith(const TQLogDetails *details, const uk_value *message)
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
        TQLogWriteUTF8With(details, reinterpret_cast<const char *>(buffer));
    }
    std::free(buffer);
}

void TQLogWriteUTF8(const char *text)
{
    TQLogWriteUTF8With(nullptr, text);
}

void TQLogWriteUTF8With(const TQLogDetails *details, const char *text)
{
    // No client outlives its message, so no state is shared between threads.
    ks_client *client = ks_client_open(nullptr, kTQLogFacility, 0);
    // A quiet entry is one written whether or not logging is on: its loss
    // (no system log, a store's folder missing) is never said.
    ks_entry *entry = ks_entry_new(details != nullptr && details->quiet ? KS_ENTRY_QUIET : KS_ENTRY_PLAIN);
    // The fields go on the message object, which the log writes with the text.
    TQLogAddDetails(entry, details);
    // The text is always an argument, never a format: a "%" in it stays as it is.
    ks_write(client, entry, kTQLogSeverity, "%s", text);
    ks_entry_free(entry);
    ks_client_close(client);
}
