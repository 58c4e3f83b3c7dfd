// This file contains the C interface: clients, entry objects, and writing one
// entry to the store or to the system's log.
#include <Kestrum/Kestrum.h>

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <new>
#include <string>

#include <TextLayer/ErrnoKept.h>

#include "KSEntry.h"
#include "KSPlatform.h"

struct ks_client {
    std::string identity;
    std::string facility;
};

struct ks_entry {
    std::uint32_t type;
};

namespace {

// The whole text of format and arguments. Most texts fit the buffer on the
// stack and are formatted once; a longer one is formatted again at its size.
// False when the C library rejects the format or its arguments.
bool formatText(const char *format, va_list arguments, std::string &text)
{
    char local[1024];
    va_list first;
    va_copy(first, arguments);
    int length = std::vsnprintf(local, sizeof local, format, first);
    va_end(first);
    if (length < 0)
        return false;
    if (static_cast<size_t>(length) < sizeof local) {
        text.assign(local, static_cast<size_t>(length));
        return true;
    }
    // One more for the NUL that vsnprintf always writes.
    text.assign(static_cast<size_t>(length) + 1, '\0');
    int written = std::vsnprintf(&text[0], text.size(), format, arguments);
    if (written != length)
        return false;
    text.resize(static_cast<size_t>(length));
    return true;
}

}  // namespace

KS_EXTERN(ks_client *) ks_client_open(const char *identity, const char *facility, uint32_t options)
{
    textlayer::ErrnoKept keep;
    if (options != 0)
        return nullptr;
    try {
        std::unique_ptr<ks_client> client(new ks_client);
        client->identity = kestrum::validUtf8(identity ? identity : kestrum::platform::programName());
        client->facility = kestrum::validUtf8(facility ? facility : "");
        return client.release();
    } catch (...) {
        return nullptr;
    }
}

KS_EXTERN(ks_entry *) ks_entry_new(uint32_t type)
{
    if (type != KS_ENTRY_PLAIN)
        return nullptr;
    return new (std::nothrow) ks_entry{type};
}

KS_EXTERN(int) ks_write(ks_client *client, ks_entry *entry, int severity, const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    int result = ks_write_list(client, entry, severity, format, arguments);
    va_end(arguments);
    return result;
}

KS_EXTERN(int) ks_write_list(ks_client *client, ks_entry *entry, int severity, const char *format, va_list arguments)
{
    // The entry object carries nothing yet: a missing one writes the same entry.
    (void)entry;
    // Logging leaves the caller's errno as it found it.
    textlayer::ErrnoKept keep;
    if (format == nullptr || severity < KS_SEVERITY_EMERGENCY || severity > KS_SEVERITY_DEBUG)
        return -1;
    try {
        kestrum::EntryRecord record;
        record.timeMs = kestrum::platform::nowMs();
        if (!formatText(format, arguments, record.text))
            return -1;
        record.processId = kestrum::platform::processId();
        record.threadId = kestrum::platform::threadId();
        record.process = client ? client->identity : kestrum::validUtf8(kestrum::platform::programName());
        record.facility = client ? client->facility : std::string();
        record.severity = severity;

        switch (kestrum::platform::appendToStore(kestrum::storeLine(record))) {
        case kestrum::platform::StoreResult::written:
            return 0;
        case kestrum::platform::StoreResult::failed:
            return -1;
        case kestrum::platform::StoreResult::unset:
            break;
        }
        // The store line repairs the text as it escapes it; the system's log
        // is given the repaired text.
        record.text = kestrum::validUtf8(record.text);
        return kestrum::platform::writeSystemLog(record) ? 0 : -1;
    } catch (...) {
        return -1;
    }
}

KS_EXTERN(void) ks_entry_free(ks_entry *entry)
{
    delete entry;
}

KS_EXTERN(void) ks_client_close(ks_client *client)
{
    delete client;
}
