// Compiles the framework's public header alone, as C++, with every warning an error.
#include <Ulvakit/Ulvakit.h>

static_assert(sizeof(uk_index) == 4, "lengths and indexes are 32-bit");
static_assert(sizeof(uk_bool) == 1, "booleans are one byte");

int ukHeaderTestCpp()
{
    void (*drop)(uk_value *) = uk_value_drop;
    uk_value *(*literal)(const char *) = uk_text_literal;
    return (drop != nullptr) + (literal != nullptr);
}
