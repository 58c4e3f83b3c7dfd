// namedmutex-path NAME...: prints, one a line, the file that holds or would
// hold the object of each mutex name (UTF-8 on the command line), as the
// module maps it, and makes nothing. For scripts that clean up the objects of
// their own names. Exit status 0, or 1 after a name the module refuses.
#include <NamedMutex/NamedMutex.h>

#include <cstdio>
#include <string>

namespace {

// UTF-8 to UTF-16; false for text that is not UTF-8.
bool toUtf16(const std::string &text, std::u16string &out)
{
    out.clear();
    for (std::size_t i = 0; i < text.size();) {
        unsigned char lead = static_cast<unsigned char>(text[i]);
        int extra = lead < 0x80 ? 0 : (lead >> 5) == 6 ? 1 : (lead >> 4) == 14 ? 2 : (lead >> 3) == 30 ? 3 : -1;
        if (extra < 0 || i + static_cast<std::size_t>(extra) >= text.size() + (extra == 0 ? 1 : 0))
            return false;
        char32_t code = extra == 0 ? lead : lead & (0x3F >> extra);
        for (int k = 1; k <= extra; ++k) {
            unsigned char next = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
            if ((next >> 6) != 2)
                return false;
            code = code << 6 | (next & 0x3F);
        }
        i += static_cast<std::size_t>(extra) + 1;
        if (code >= 0x10000) {
            code -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(code));
        }
    }
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: namedmutex-path NAME...\n");
        return 2;
    }
    int status = 0;
    for (int i = 1; i < argc; ++i) {
        std::u16string name;
        char path[4096];
        std::uint32_t error = toUtf16(argv[i], name) ? nm_object_path(name.c_str(), path, sizeof path)
                                                     : NM_ERROR_INVALID_NAME;
        if (error) {
            std::fprintf(stderr, "namedmutex-path: %s: refused with error %u\n", argv[i], static_cast<unsigned>(error));
            status = 1;
            continue;
        }
        std::printf("%s\n", path);
    }
    return status;
}
