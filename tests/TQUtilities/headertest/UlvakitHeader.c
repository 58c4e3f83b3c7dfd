/* Compiles the framework's public header alone, as C, with every warning an error. */
#include <Ulvakit/Ulvakit.h>

static void (*const drop)(uk_value *) = uk_value_drop;
static uk_value *(*const literal)(const char *) = uk_text_literal;

int ukHeaderTestC(void)
{
    uk_span span = {0, 1};
    return (drop != 0) + (literal != 0) + (int)span.count + (UK_ALLOCATOR_DEFAULT == 0);
}
