/* Prints the layout of the C structures that the Python package mirrors with
 * ctypes, one line per field: STRUCTURE FIELD OFFSET SIZE, then STRUCTURE
 * sizeof SIZE. The Python tests compare it with the mirrors field by field.
 * Usage: tqobjectinfolayout */
#include <stddef.h>
#include <stdio.h>

#include <NamedMutex/NamedMutex.h>

#define FIELD(type, field) \
    printf("%s %s %zu %zu\n", #type, #field, offsetof(type, field), sizeof(((type *)0)->field))

int main(void)
{
    FIELD(nm_object_info, name);
    FIELD(nm_object_info, global);
    FIELD(nm_object_info, state);
    FIELD(nm_object_info, ownerThread);
    FIELD(nm_object_info, ownerProcess);
    FIELD(nm_object_info, heldMilliseconds);
    FIELD(nm_object_info, waiters);
    FIELD(nm_object_info, nameUnits);
    printf("nm_object_info sizeof %zu\n", sizeof(nm_object_info));
    return 0;
}
