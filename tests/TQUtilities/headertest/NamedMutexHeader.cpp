// Compiles the named mutex's public header alone, as C++, with every warning an error.
#include <NamedMutex/NamedMutex.h>

static_assert(NM_INFINITE == 0xFFFFFFFFu, "an infinite wait is the Windows kernel's");

int nmHeaderTestCpp()
{
    int (*release)(nm_handle) = nm_release;
    int (*close)(nm_handle) = nm_close;
    return (release != nullptr) + (close != nullptr);
}
