// This file declares the command of ulvakit-defaults, which each platform's
// entry point calls with the arguments converted to UTF-8.
#pragma once

#include <string>
#include <vector>

// Runs the command line (without the program name) and returns the exit
// status: 0 done, 1 failed (message on stderr), 64 wrong usage.
int runDefaults(const std::vector<std::string> &arguments);
