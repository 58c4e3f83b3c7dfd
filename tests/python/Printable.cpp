// Shows texts as the tools show a name or a command line on a terminal, by
// TextLayer's printable, for the Python tests to compare the package's copy
// with: each line of standard input is one text in hexadecimal (any bytes),
// and each line of standard output is its printable form in hexadecimal.
// Usage: tqprintable
#include <cstdio>
#include <iostream>
#include <string>

#include "TextLayer/Printable.h"

namespace {

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

int main()
{
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.size() % 2 != 0) {
            std::fprintf(stderr, "tqprintable: an odd number of hexadecimal digits\n");
            return 2;
        }
        std::string text;
        for (std::size_t i = 0; i < line.size(); i += 2) {
            const int high = hexValue(line[i]), low = hexValue(line[i + 1]);
            if (high < 0 || low < 0) {
                std::fprintf(stderr, "tqprintable: not hexadecimal: %s\n", line.c_str());
                return 2;
            }
            text.push_back(static_cast<char>(high * 16 + low));
        }
        for (const unsigned char byte : textlayer::printable(text)) {
            char digits[3];
            std::snprintf(digits, sizeof digits, "%02x", byte);
            std::cout << digits;
        }
        std::cout << '\n';
    }
    return std::cout.good() ? 0 : 1;
}
