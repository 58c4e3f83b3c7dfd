/*
 * The names of the handles the library handed out while logging was on, so
 * that a release's entry names its mutex as the retain's did. Plain data in
 * one table shared by the process's threads; a name is kept from the retain
 * that handed its handle out until the release that closes it.
 */
#ifndef TQUTILITIES_TQHANDLENAMES_H
#define TQUTILITIES_TQHANDLENAMES_H

#include "TQUtilities/TQUtilities.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The name as UTF-8 in a buffer of its own (malloc), each unpaired surrogate
 * as U+FFFD; NULL for a NULL name or when memory ran out. Free it. */
char *TQHandleNameText(const TQMutexNameUnit *name);
/* Keeps name (a TQHandleNameText buffer, owned by the table from now on) as
 * handle's. When it cannot be kept (no memory, the table busy too long) it is
 * freed, and the release will name no mutex. */
void TQHandleNameKeep(TQMutexHandle handle, char *name);
/* Takes handle's name out of the table, to be freed by the caller; NULL when
 * none is kept. Called before the handle is closed, so that a handle value
 * the kernel hands out again afterwards cannot meet the old name. */
char *TQHandleNameTake(TQMutexHandle handle);

#ifdef __cplusplus
}
#endif

#endif
