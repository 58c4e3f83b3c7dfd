/*
 * The library's way into the object framework: its C interface
 * (<Ulvakit/Ulvakit.h>), which the library calls directly, and TQSTR for the
 * constant strings of its formats and keys. Ownership follows the
 * framework's rule: what a create or copy returns is dropped by the caller
 * once used; literals and what a get returns are borrowed.
 */
#ifndef TQUTILITIES_TQFRAMEWORK_H
#define TQUTILITIES_TQFRAMEWORK_H

#include <Ulvakit/Ulvakit.h>

/* A framework string for a literal; lives as long as the process. */
#define TQSTR(literal) uk_text_literal(literal)

#endif
