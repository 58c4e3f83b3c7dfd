/* Compiles the exported header alone, as C, with every warning an error. */
#include <TQUtilities/TQUtilities.h>

static TQBoolean (*const retain)(const TQMutexNameUnit *, TQMutexHandle *) = TQLocalDatabaseRetain;
static void (*const release)(TQMutexHandle) = TQLocalDatabaseRelease;

int tqHeaderTestC(void)
{
    return (retain != 0) + (release != 0) + (int)sizeof(TQBoolean);
}
