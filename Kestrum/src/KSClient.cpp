// This file contains the C interface: clients, entry objects, and writing one
// entry to the store or to the system's log.
#include <Kestrum/Kestrum.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include <ErrorKept/ErrnoKept.h>
#include <TextLayer/Utf.h>
#include <Ulvakit/Ulvakit.h>

#include "KSEntry.h"
#include "KSPlatform.h"

#ifdef _WIN32
#include <ErrorKept/LastErrorKept.h>
#endif

struct ks_client {
    std::string identity;
    std::string facility;
    std::string facilityAsGiven;  // the bytes it was opened with, to find the shared client by
    bool shared = false;          // the process's shared client: never freed
};

// An entry object holds its fields in place: adding one allocates at most
// its texts.
struct ks_entry {
    std::uint32_t type;
    std::size_t fieldCount = 0;
    kestrum::EntryField fields[KS_ENTRY_FIELDS_MAX];
};

namespace {

// A program that opens a client for every line (as TQUtilities does, one
// client and one entry object per message) pays nothing for it: the first
// client opened without an identity is kept for the life of the process and
// handed out again to every later open of the same facility without one.
// Clients never change once opened, so threads share them freely.
std::atomic<ks_client *> sharedClient{nullptr};

// The keys of every store line and the fields of every journal entry, which
// no field may take.
constexpr std::string_view kEntryKeys[] = {"time", "pid", "thread", "process", "facility", "level", "message"};
constexpr std::string_view kJournalNames[] = {"PRIORITY",   "SYSLOG_FACILITY", "SYSLOG_IDENTIFIER",
                                              "SYSLOG_PID", "TID",             "MESSAGE"};
const size_t kFieldNameMax = 64;

template <size_t count>
bool among(std::string_view name, const std::string_view (&names)[count])
{
    for (std::string_view taken : names)
        if (name == taken)
            return true;
    return false;
}

bool letter(char c, bool upper)
{
    return upper ? (c >= 'A' && c <= 'Z') : (c >= 'a' && c <= 'z');
}

bool digit(char c)
{
    return c >= '0' && c <= '9';
}

// A store key: ASCII letters and digits, a lower-case letter first.
bool storeKey(std::string_view key)
{
    if (key.empty() || key.size() > kFieldNameMax || !letter(key[0], false))
        return false;
    for (char c : key)
        if (!letter(c, false) && !letter(c, true) && !digit(c))
            return false;
    return !among(key, kEntryKeys);
}

// A journal field name of the native protocol: upper-case letters, digits
// and '_', a letter first (journald ignores names that start with '_').
bool journalName(std::string_view name)
{
    if (name.empty() || name.size() > kFieldNameMax || !letter(name[0], true))
        return false;
    for (char c : name)
        if (!letter(c, true) && !digit(c) && c != '_')
            return false;
    return !among(name, kJournalNames);
}

// Adds a field of kind to entry once its names are checked; -1 when refused.
int addField(ks_entry *entry, const char *key, const char *journal, kestrum::EntryField::Kind kind,
             const char *text, std::int64_t number)
{
    errorkept::ErrnoKept keep;
    if (entry == nullptr || key == nullptr || journal == nullptr || entry->fieldCount >= KS_ENTRY_FIELDS_MAX)
        return -1;
    const std::string_view keyText(key);
    const std::string_view journalText(journal);
    if (!storeKey(keyText) || !journalName(journalText))
        return -1;
    for (size_t i = 0; i < entry->fieldCount; ++i)
        if (entry->fields[i].key == keyText || entry->fields[i].journalName == journalText)
            return -1;
    try {
        kestrum::EntryField &field = entry->fields[entry->fieldCount];
        field.key.assign(keyText);
        field.journalName.assign(journalText);
        field.kind = kind;
        if (kind == kestrum::EntryField::Kind::text)
            field.text = textlayer::repairUtf8(text);
        field.number = number;
        ++entry->fieldCount;
        return 0;
    } catch (...) {
        return -1;
    }
}

}  // namespace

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

// The identity of a client opened without one, and of entries written
// without a client: the program name, as the framework keeps it
// (uk_program_name), made valid UTF-8 once per process (the program does not
// change while it runs); empty when the framework finds none.
const std::string &programIdentity()
{
    static const std::string identity = []() {
        errorkept::ErrnoKept keepErrno;
#ifdef _WIN32
        errorkept::LastErrorKept keepLastError;  // the framework looks up the executable
#endif
        const char **name = uk_program_name();
        return textlayer::repairUtf8(name != nullptr && *name != nullptr ? *name : "");
    }();
    return identity;
}

// Whether format is exactly "%s": the text is then the argument itself, and
// needs no formatting at all.
bool plainText(const char *format)
{
    return format[0] == '%' && format[1] == 's' && format[2] == '\0';
}

}  // namespace

KS_EXTERN(ks_client *) ks_client_open(const char *identity, const char *facility, uint32_t options)
{
    errorkept::ErrnoKept keep;
    if (options != 0)
        return nullptr;
    const char *given = facility ? facility : "";
    ks_client *shared = sharedClient.load(std::memory_order_acquire);
    if (identity == nullptr && shared != nullptr && shared->facilityAsGiven == given)
        return shared;
    try {
        std::unique_ptr<ks_client> client(new ks_client);
        client->identity = identity ? textlayer::repairUtf8(identity) : programIdentity();
        client->facility = textlayer::repairUtf8(given);
        client->facilityAsGiven = given;
        if (identity == nullptr && shared == nullptr) {
            client->shared = true;
            ks_client *none = nullptr;
            if (sharedClient.compare_exchange_strong(none, client.get(), std::memory_order_acq_rel))
                return client.release();
            client->shared = false;  // another thread's became the shared one
        }
        return client.release();
    } catch (...) {
        return nullptr;
    }
}

KS_EXTERN(ks_entry *) ks_entry_new(uint32_t type)
{
    errorkept::ErrnoKept keep;
    if (type != KS_ENTRY_PLAIN && type != KS_ENTRY_QUIET)
        return nullptr;
    ks_entry *entry = new (std::nothrow) ks_entry;
    if (entry != nullptr)
        entry->type = type;
    return entry;
}

KS_EXTERN(int) ks_entry_add_text(ks_entry *entry, const char *key, const char *journalName, const char *value)
{
    if (value == nullptr)
        return -1;
    return addField(entry, key, journalName, kestrum::EntryField::Kind::text, value, 0);
}

KS_EXTERN(int) ks_entry_add_integer(ks_entry *entry, const char *key, const char *journalName, int64_t value)
{
    return addField(entry, key, journalName, kestrum::EntryField::Kind::integer, nullptr, value);
}

KS_EXTERN(int) ks_entry_add_boolean(ks_entry *entry, const char *key, const char *journalName, int value)
{
    return addField(entry, key, journalName, kestrum::EntryField::Kind::boolean, nullptr, value != 0 ? 1 : 0);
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
    // Logging leaves the caller's errno as it found it.
    errorkept::ErrnoKept keep;
    if (format == nullptr || severity < KS_SEVERITY_EMERGENCY || severity > KS_SEVERITY_DEBUG)
        return -1;
    try {
        kestrum::EntryRecord record;
        record.timeMs = kestrum::platform::nowMs();
        // The text is formatted once, and not at all when the format is
        // "%s" (as TQUtilities writes every line): the store line is then
        // made from the caller's own bytes.
        std::string formatted;
        if (plainText(format)) {
            const char *text = va_arg(arguments, const char *);
            // As the C library prints a null "%s" argument.
            record.text = text != nullptr ? std::string_view(text) : std::string_view("(null)");
        } else {
            if (!formatText(format, arguments, formatted))
                return -1;
            record.text = formatted;
        }
        record.processId = kestrum::platform::processId();
        record.threadId = kestrum::platform::threadId();
        record.process = client ? client->identity : programIdentity();
        record.facility = client ? std::string_view(client->facility) : std::string_view();
        record.severity = severity;
        if (entry != nullptr) {
            record.fields = entry->fields;
            record.fieldCount = entry->fieldCount;
            record.quiet = entry->type == KS_ENTRY_QUIET;
        }

        switch (kestrum::platform::appendToStore(kestrum::storeLine(record), record.quiet)) {
        case kestrum::platform::StoreResult::written:
            return 0;
        case kestrum::platform::StoreResult::failed:
            return -1;
        case kestrum::platform::StoreResult::unset:
            break;
        }
        // The store line repairs the text as it escapes it; the system's log
        // is given the repaired text.
        const std::string repaired = textlayer::repairUtf8(record.text);
        record.text = repaired;
        return kestrum::platform::writeSystemLog(record) ? 0 : -1;
    } catch (...) {
        return -1;
    }
}

KS_EXTERN(void) ks_entry_free(ks_entry *entry)
{
    errorkept::ErrnoKept keep;
    delete entry;
}

KS_EXTERN(void) ks_client_close(ks_client *client)
{
    if (client != nullptr && !client->shared)
        delete client;
}

KS_EXTERN(size_t) ks_store_path(char *buffer, size_t size)
{
    errorkept::ErrnoKept keep;
    try {
        const std::string path = kestrum::platform::namedStore().path;
        if (buffer != nullptr && size > 0) {
            const size_t copied = path.size() < size ? path.size() : size - 1;
            std::memcpy(buffer, path.data(), copied);
            buffer[copied] = '\0';
        }
        return path.size();
    } catch (...) {
        if (buffer != nullptr && size > 0)
            buffer[0] = '\0';
        return 0;
    }
}

KS_EXTERN(int) ks_store_origin(void)
{
    errorkept::ErrnoKept keep;
    try {
        switch (kestrum::platform::namedStore().origin) {
        case kestrum::platform::StoreOrigin::variable:
            return KS_STORE_VARIABLE;
        case kestrum::platform::StoreOrigin::preference:
            return KS_STORE_PREFERENCE;
        case kestrum::platform::StoreOrigin::none:
            break;
        }
        return KS_STORE_NONE;
    } catch (...) {
        return KS_STORE_NONE;
    }
}
