/* Compiles the named mutex's public header alone, as C, with every warning an error. */
#include <NamedMutex/NamedMutex.h>

static nm_handle (*const create)(const void *, int, const char16_t *) = nm_create;
static uint32_t (*const wait)(nm_handle, uint32_t) = nm_wait;

int nmHeaderTestC(void)
{
    return (create != 0) + (wait != 0) + (NM_INFINITE != 0);
}
