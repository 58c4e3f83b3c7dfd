// This file contains the Linux entry point of ulvakit-defaults, whose
// arguments already arrive as bytes (UTF-8 on a UTF-8 system).
#include "Defaults.h"

int main(int argc, char **argv)
{
    return runDefaults(std::vector<std::string>(argv + 1, argv + argc));
}
