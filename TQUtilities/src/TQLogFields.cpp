// This file contains the fields of an entry (TQLogFields.h): what the
// library and tqlock put on an entry object beside its text.
#include "TQLogFields.h"

void TQLogAddDetails(ks_entry *entry, const TQLogDetails *details)
{
    if (details == nullptr)
        return;
    if (details->mutex != nullptr)
        ks_entry_add_text(entry, kTQLogFieldMutex, kTQLogJournalMutex, details->mutex);
    if (details->endsWait) {
        ks_entry_add_integer(entry, kTQLogFieldWaitedMs, kTQLogJournalWaitedMs, details->waitedMs);
        ks_entry_add_boolean(entry, kTQLogFieldAbandoned, kTQLogJournalAbandoned, details->abandoned);
    }
}
