// This file contains the system's log on Windows: one event per entry in the
// Application event log, the facility its source.
//
// Contract (KSPlatform.h, writeSystemLog): the event's strings are the text,
// the process name, its id and the writing thread's, then one "key=value"
// string per field.
#include "KSPlatform.h"

#include <string>
#include <vector>

#include <windows.h>

#include <ErrorKept/LastErrorKept.h>
#include <TextLayer/WideText.h>

namespace kestrum::platform {

bool writeSystemLog(const EntryRecord &entry)
{
    errorkept::LastErrorKept keep;
    std::wstring source = textlayer::wideFromUtf8Lenient(logName(entry));
    // The event log stamps the time itself; the process, its id, the
    // writing thread's and the entry's fields go with the text as the
    // event's further strings.
    std::wstring message = textlayer::wideFromUtf8Lenient(entry.text);
    std::wstring process = textlayer::wideFromUtf8Lenient(entry.process);
    std::wstring processId = std::to_wstring(entry.processId);
    std::wstring threadId = std::to_wstring(entry.threadId);
    HANDLE log = RegisterEventSourceW(nullptr, source.c_str());
    if (log == nullptr)
        return false;
    WORD type = entry.severity >= 5 ? EVENTLOG_INFORMATION_TYPE
                : entry.severity == 4 ? EVENTLOG_WARNING_TYPE
                                      : EVENTLOG_ERROR_TYPE;
    // Each field follows as a further string, "key=value".
    std::vector<std::wstring> fields;
    for (std::size_t i = 0; i < entry.fieldCount; ++i)
        fields.push_back(textlayer::wideFromUtf8Lenient(entry.fields[i].key + "=" +
                                                        plainFieldValue(entry.fields[i], "false", "true")));
    std::vector<const wchar_t *> strings = {message.c_str(), process.c_str(), processId.c_str(), threadId.c_str()};
    for (const std::wstring &field : fields)
        strings.push_back(field.c_str());
    BOOL ok = ReportEventW(log, type, 0, 0, nullptr, static_cast<WORD>(strings.size()), 0, strings.data(), nullptr);
    DeregisterEventSource(log);
    return ok != FALSE;
}

}  // namespace kestrum::platform
