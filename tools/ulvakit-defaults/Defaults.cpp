// This file contains ulvakit-defaults: it reads, writes and deletes the
// preferences of a domain, in the same files that the framework reads.
#include "Defaults.h"

#include <Ulvakit/Ulvakit.h>

#include <TQLogWords.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace {

// Carries out one read, write or delete on a domain's preferences and returns the process's exit
// status. runDefaults checks that the arguments are valid text and picks a command; each command
// checks its argument count, resolves the domain with openDomain, and then reads through
// uk_preferences_copy_domain or changes the file through store. Framework values are held in Value
// objects, which drop them at the end of their scope. Problems are reported by fail and usage,
// whose return value is the status that the commands pass upward.
const int kFailed = 1;
// kHelpText promises these numbers to callers, so a change here needs one there too.
const int kUsage = 64;

// Printed on stderr after a usage mistake, and on stdout ahead of kHelpText when help is asked
// for; the blank line that opens kHelpText separates the two.
const char kUsageText[] =
    "usage: ulvakit-defaults read DOMAIN [KEY]\n"
    "       ulvakit-defaults write DOMAIN KEY [--string | --bool | --int] VALUE\n"
    "       ulvakit-defaults delete DOMAIN KEY\n"
    "       ulvakit-defaults --help\n";

const char kHelpText[] =
    "\n"
    "Reads and changes a domain's preferences: the JSON object in DIR/DOMAIN.json,\n"
    "where DIR is $ULVAKIT_PREFERENCES_DIR when set, else the user's preferences\n"
    "directory.\n"
    "\n"
    "  read DOMAIN          prints all of the domain's preferences\n"
    "  read DOMAIN KEY      prints the value under KEY\n"
    "  write DOMAIN KEY V   stores V under KEY: a string, or with --bool one of\n"
    "                       true/false/yes/no/1/0, or with --int a decimal integer\n"
    "  delete DOMAIN KEY    removes KEY\n"
    "\n"
    "Writing keeps the domain's other keys and replaces the file in one step; a\n"
    "damaged file is reported and left as it is.\n"
    "Exit status: 0 done, 1 failed or not found, 64 wrong usage.\n";

// Owns one framework value.
class Value {
public:
    // Takes over the caller's reference instead of adding one, so pass a value that was created,
    // copied or held for this object. A borrowed value must go through uk_value_hold first.
    explicit Value(uk_value *value = nullptr) : value_(value) {}
    ~Value() { uk_value_drop(value_); }
    // A copy would hold the same pointer without a reference of its own, and the value would be
    // dropped twice.
    Value(const Value &) = delete;
    Value &operator=(const Value &) = delete;
    uk_value *get() const { return value_; }
    // Drops the old value before taking over the new reference, so the new value must not depend
    // on the old one to stay alive.
    void reset(uk_value *value)
    {
        uk_value_drop(value_);
        value_ = value;
    }
    explicit operator bool() const { return value_ != nullptr; }

private:
    uk_value *value_;
};

// Exports twice: the first call has no buffer and just reports the size needed, the second fills a
// string of that size. The string is then cut to the bytes really written.
std::string utf8Of(const uk_value *text)
{
    uk_span all = {0, uk_text_length(text)};
    uk_index size = 0;
    // Unpaired surrogates, which UTF-8 cannot hold, print as "?".
    uk_text_export(text, all, UK_ENCODING_UTF8, '?', 0, nullptr, 0, &size);
    std::string out(static_cast<size_t>(size), '\0');
    uk_index used = 0;
    uk_text_export(text, all, UK_ENCODING_UTF8, '?', 0, reinterpret_cast<uint8_t *>(out.data()), size, &used);
    out.resize(static_cast<size_t>(used));
    return out;
}

// Returns the status so that a caller can report and leave in one statement, as in return
// fail(...).
int fail(const std::string &message)
{
    std::fprintf(stderr, "ulvakit-defaults: %s\n", message.c_str());
    return kFailed;
}

// An empty message prints the usage text alone, which is what a call without any arguments gets.
int usage(const std::string &message)
{
    if (!message.empty())
        std::fprintf(stderr, "ulvakit-defaults: %s\n", message.c_str());
    std::fputs(kUsageText, stderr);
    return kUsage;
}

void print(const uk_value *value)
{
    Value description(uk_value_copy_description(value));
    std::string text = utf8Of(description.get()) + "\n";
    // Written by length rather than as a C string, so a null character inside a value does not cut
    // the output short.
    std::fwrite(text.data(), 1, text.size(), stdout);
}

bool fileExists(const std::string &path)
{
    std::error_code error;
    // The overload with an error code does not throw; a path that cannot be examined counts as not
    // existing. The path is UTF-8, hence u8path.
    return std::filesystem::exists(std::filesystem::u8path(path), error);
}

// A domain's file, or the reason that it has none.
struct Domain {
    std::string name;
    Value text;
    std::string path;
};

// Returns 0 with all three fields set, or the exit status of an error already reported. Callers
// therefore just return a status that is not 0.
int openDomain(const std::string &name, Domain &domain)
{
    domain.name = name;
    Value text(uk_text_create_utf8(UK_ALLOCATOR_DEFAULT, name.data(), static_cast<uk_index>(name.size())));
    Value path(uk_preferences_copy_path(text.get()));
    // A null path has two possible causes. Asking again for a name known to be valid separates
    // them: if that fails too, the directory is missing, otherwise the given domain is wrong.
    if (!path) {
        // With a directory, only the domain itself can be at fault.
        Value probe(uk_preferences_copy_path(uk_text_literal("ulvakit-defaults")));
        if (!probe)
            return fail("no preferences directory: set ULVAKIT_PREFERENCES_DIR (or the user's home or "
                        "application data directory)");
        return fail("invalid domain \"" + name +
                    "\": a domain names one file and may not be empty or hold \"/\", \"\\\", control "
                    "characters or characters that file names cannot hold");
    }
    domain.path = utf8Of(path.get());
    // The local text drops its reference when the function returns, so the domain needs one of its
    // own.
    domain.text.reset(uk_value_hold(text.get()));
    return 0;
}

int damaged(const Domain &domain)
{
    return fail(domain.path + " is not a valid preferences file (unreadable, malformed, over 1 MiB, "
                              "nested too deeply or not a JSON object); it was left as it is");
}

int missingDomain(const Domain &domain)
{
    return fail("domain \"" + domain.name + "\" has no preferences (no file " + domain.path + ")");
}

int readCommand(const std::vector<std::string> &args)
{
    if (args.size() != 2 && args.size() != 3)
        return usage("read takes a domain and an optional key");
    Domain domain;
    if (int status = openDomain(args[1], domain))
        return status;
    // Null covers both a file that is absent and one that cannot be used as preferences; whether
    // the file exists decides which message is printed.
    Value all(uk_preferences_copy_domain(domain.text.get()));
    if (!all)
        return fileExists(domain.path) ? damaged(domain) : missingDomain(domain);
    if (args.size() == 2) {
        print(all.get());
        return 0;
    }
    Value key(uk_text_create_utf8(UK_ALLOCATOR_DEFAULT, args[2].data(), static_cast<uk_index>(args[2].size())));
    // The result is not wrapped in a Value: the map keeps the reference, so the pointer may be
    // used just as long as all lives.
    uk_value *value = uk_map_get(all.get(), key.get());
    if (value == nullptr)
        return fail("no key \"" + args[2] + "\" in domain \"" + domain.name + "\" (" + domain.path + ")");
    print(value);
    return 0;
}

// Takes the word by value because it lowers the letters in place; "YES" becomes "yes" and gives
// true. When the result is false, truth has not been set and must not be read.
bool parseBool(std::string word, bool &truth)
{
    for (char &c : word)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    if (word == "true" || word == "yes" || word == "1") {
        truth = true;
        return true;
    }
    if (word == "false" || word == "no" || word == "0") {
        truth = false;
        return true;
    }
    return false;
}

// Accepts an optional sign followed by decimal digits and nothing else; integer is set just when
// the result is true.
bool parseInteger(const std::string &text, int64_t &integer)
{
    // An empty text gives 0 == 0 and a lone "-" gives 1 == 1 in the next test, so both are refused
    // for having no digits.
    size_t start = !text.empty() && (text[0] == '-' || text[0] == '+') ? 1 : 0;
    if (start == text.size())
        return false;
    // Checking each character first shuts out what strtoll would let pass, such as the leading
    // space in " 5".
    for (size_t i = start; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9')
            return false;
    // strtoll leaves errno alone on success, so an old ERANGE would make a good number look out of
    // range. With errno cleared, 9223372036854775807 is accepted, and 9223372036854775808 sets
    // ERANGE and is refused.
    errno = 0;
    char *end = nullptr;
    long long value = std::strtoll(text.c_str(), &end, 10);
    if (errno == ERANGE || end != text.c_str() + text.size())
        return false;
    integer = value;
    return true;
}

// The one place that changes a file, shared by write and delete; a null value is how deleteCommand
// asks for the key to be removed. Each framework result becomes a message and an exit status.
int store(const Domain &domain, const std::string &keyName, const uk_value *value)
{
    Value key(uk_text_create_utf8(UK_ALLOCATOR_DEFAULT, keyName.data(), static_cast<uk_index>(keyName.size())));
    switch (uk_preferences_store(key.get(), value, domain.text.get())) {
    case UK_OK:
        return 0;
    case UK_ERROR_BAD_DOMAIN:
        return fail("invalid domain \"" + domain.name + "\"");
    case UK_ERROR_BAD_ARGUMENT:
        return fail("cannot store under key \"" + keyName + "\": " + domain.path + " would grow beyond 1 MiB");
    case UK_ERROR_DAMAGED_FILE:
        return damaged(domain);
    case UK_ERROR_NO_DIRECTORY:
        return fail("no preferences directory: set ULVAKIT_PREFERENCES_DIR");
    // Any result not listed above is also reported as a failed write, so a new framework error
    // still ends with status 1.
    case UK_ERROR_IO:
    default:
        return fail("could not write " + domain.path + " (or make its directory); the file was left as it was");
    }
}

// Whether a and b are the same apart from the case of ASCII letters.
bool sameIgnoringCase(const std::string &a, const char *b)
{
    size_t i = 0;
    // Stops at the first difference or at the end of the shorter text. Equality then needs both to
    // have ended: "on" against "only" leaves the loop at 2, where a has ended but b still has "l",
    // so the result is false.
    for (; i < a.size() && b[i] != '\0'; ++i) {
        char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
        char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] - 'A' + 'a') : b[i];
        if (x != y)
            return false;
    }
    return i == a.size() && b[i] == '\0';
}

// The library reads "ShouldLog" through its words alone: a text (or an
// integer's decimal text) that is none of them gives no level, so it turns
// nothing on, though writing it succeeds. Says so on stderr, with the words
// that do.
void warnOfAWordThatTurnsNothingOn(const std::string &key, const std::string &type, const std::string &text)
{
    // The key is compared exactly, case included, unlike the words below. A boolean is not looked
    // up among the words, so it gets no warning.
    if (key != "ShouldLog" || type == "--bool")
        return;
    for (const TQLogWord &row : levelStringTable)
        if (sameIgnoringCase(text, row.word))
            return;
    // Both lists are built from the same table that the check uses, so the words offered always
    // match the words accepted.
    std::string on;
    std::string off;
    for (const TQLogWord &row : levelStringTable) {
        std::string &list = row.level != kTQLogLevelNone ? on : off;
        list += (list.empty() ? "" : ", ") + std::string(row.word);
    }
    std::fprintf(stderr,
                 "ulvakit-defaults: warning: ShouldLog \"%s\" is not a word the library reads, so it turns nothing "
                 "on (logging stays off unless another domain turns it on); words that turn logging on: %s; words "
                 "that turn it off: %s (in any case)\n",
                 text.c_str(), on.c_str(), off.c_str());
}

// The value is parsed before the domain is opened, so a wrong type or value is a usage error with
// status 64 and touches no file.
int writeCommand(const std::vector<std::string> &args)
{
    if (args.size() != 4 && args.size() != 5)
        return usage("write takes a domain, a key, an optional type and a value");
    // The type is looked for just when there are five arguments. With four, the last one is the
    // value whatever it looks like: write D K --bool stores the string "--bool".
    std::string type = args.size() == 5 ? args[3] : "--string";
    const std::string &text = args.back();
    // Holds the reference for strings and integers, which are created here. The value pointer is
    // what gets stored, whichever branch supplied it.
    Value created;
    uk_value *value = nullptr;
    if (type == "--string") {
        created.reset(uk_text_create_utf8(UK_ALLOCATOR_DEFAULT, text.data(), static_cast<uk_index>(text.size())));
        value = created.get();
    } else if (type == "--bool") {
        bool truth;
        if (!parseBool(text, truth))
            return usage("--bool takes true, false, yes, no, 1 or 0, not \"" + text + "\"");
        // The boolean is fetched rather than created, so it stays out of created and is not
        // dropped here.
        value = uk_boolean_get(truth);
    } else if (type == "--int") {
        int64_t integer;
        if (!parseInteger(text, integer))
            return usage("--int takes a decimal integer of 64 bits, not \"" + text + "\"");
        created.reset(uk_number_create_integer(UK_ALLOCATOR_DEFAULT, integer));
        value = created.get();
    } else {
        return usage("unknown type \"" + type + "\": use --string, --bool or --int");
    }
    // runDefaults has already refused text that is not UTF-8, so a creation that fails here is put
    // down to memory.
    if (value == nullptr)
        return fail("out of memory");
    Domain domain;
    if (int status = openDomain(args[1], domain))
        return status;
    int status = store(domain, args[2], value);
    // The warning waits for a successful store and leaves the status at 0, because the value was
    // written as asked.
    if (status == 0)
        warnOfAWordThatTurnsNothingOn(args[2], type, text);
    return status;
}

int deleteCommand(const std::vector<std::string> &args)
{
    if (args.size() != 3)
        return usage("delete takes a domain and a key");
    Domain domain;
    if (int status = openDomain(args[1], domain))
        return status;
    Value all(uk_preferences_copy_domain(domain.text.get()));
    // A file that exists but gives no preferences is reported as damaged before the key is looked
    // up, so the user is not told merely that the key is absent.
    if (!all && fileExists(domain.path))
        return damaged(domain);
    Value key(uk_text_create_utf8(UK_ALLOCATOR_DEFAULT, args[2].data(), static_cast<uk_index>(args[2].size())));
    // Looking the key up first makes deleting an absent key end with status 1 and a message, and
    // leaves the file unwritten.
    if (uk_map_get(all.get(), key.get()) == nullptr)
        return fail("no key \"" + args[2] + "\" in domain \"" + domain.name + "\" (" + domain.path + ")");
    return store(domain, args[2], nullptr);
}

}  // namespace

// args excludes the program's name, so args[0] is the command and the commands count it in their
// size checks: read with a key has three.
int runDefaults(const std::vector<std::string> &args)
{
    if (args.empty())
        return usage("");
    // Every argument becomes a text, so each must be UTF-8.
    for (size_t i = 0; i < args.size(); ++i) {
        // The length is tested before the cast, since a larger size would not fit the framework's
        // index. The text made here serves as a check and is dropped at once; the commands create
        // their own.
        Value text(args[i].size() > INT32_MAX ? nullptr
                                              : uk_text_create_utf8(UK_ALLOCATOR_DEFAULT, args[i].data(),
                                                                    static_cast<uk_index>(args[i].size())));
        if (!text)
            return usage("argument " + std::to_string(i + 1) + " is not valid UTF-8");
    }
    const std::string &command = args[0];
    // Help that was asked for goes to stdout with status 0, whereas usage() writes to stderr and
    // returns 64.
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(kUsageText, stdout);
        std::fputs(kHelpText, stdout);
        return 0;
    }
    if (command == "read")
        return readCommand(args);
    if (command == "write")
        return writeCommand(args);
    if (command == "delete")
        return deleteCommand(args);
    return usage("unknown command \"" + command + "\"");
}
