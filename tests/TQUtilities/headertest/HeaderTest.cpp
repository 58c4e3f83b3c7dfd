// Compiles the exported header alone, as C++, with every warning an error.
#include <TQUtilities/TQUtilities.h>

static_assert(sizeof(TQBoolean) == 1, "the result is a one-byte boolean");
static_assert(sizeof(TQMutexNameUnit) == 2, "names are UTF-16");

int tqHeaderTestCpp()
{
    TQBoolean (*retain)(const TQMutexNameUnit *, TQMutexHandle *) = TQLocalDatabaseRetain;
    void (*release)(TQMutexHandle) = TQLocalDatabaseRelease;
    return (retain != nullptr) + (release != nullptr);
}
