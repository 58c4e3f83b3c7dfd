/* Compiles the log client's public header alone, as C, with every warning an error. */
#include <Kestrum/Kestrum.h>

static ks_client *(*const open)(const char *, const char *, uint32_t) = ks_client_open;
static int (*const write)(ks_client *, ks_entry *, int, const char *, ...) = ks_write;
static int (*const writeList)(ks_client *, ks_entry *, int, const char *, va_list) = ks_write_list;

int ksHeaderTestC(void)
{
    return (open != 0) + (write != 0) + (writeList != 0) + KS_SEVERITY_NOTICE + KS_ENTRY_PLAIN;
}
