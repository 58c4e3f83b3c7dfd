// This file contains tqlog's portable part: the options, the logs to read and
// their merge in time, and the choice of output.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <queue>
#include <string>
#include <utility>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "LogInput.h"
#include "OpenAhead.h"
#include "Report.h"
#include "TQLogPlatform.h"
#include "Timeline.h"

namespace tqlog {

namespace {

const char kHelp[] =
    "usage: tqlog [--name NAME] [--pid PID] [--since TIME] [--until TIME] [--utc]\n"
    "             [--json | --html FILE] [--] [FILE...]\n"
    "       tqlog --help | --version\n"
    "\n"
    "Reads the TQLog entries of the library's log and shows, per mutex name, who\n"
    "held it when, who waited, with which back-offs, and how each wait ended: a\n"
    "timeline of one line per event, then a summary per name.\n"
    "\n"
    "LOGS\n"
    "  FILE is a store of JSON lines, the output of journalctl -o json, or a\n"
    "  syslog text file; - is standard input. FILE is read with the rotated\n"
    "  parts beside it (FILE.1, FILE.2.gz and so on) as one log, oldest first;\n"
    "  a rotated part named alone is read alone, and tqlog says which parts it\n"
    "  left. A name ending in .gz is decompressed (on Linux). Without FILE,\n"
    "  tqlog reads where the log goes on this machine, as the log client says:\n"
    "  the store that KESTRUM_STORE or the preference Store of the domain\n"
    "  Kestrum names, with its rotated parts, else the journal (it runs\n"
    "  journalctl), else /var/log/syslog or /var/log/messages.\n"
    "\n"
    "OPTIONS\n"
    "  --name NAME    only the records of the mutex NAME\n"
    "  --pid PID      only the records of process PID, as holder or waiter\n"
    "  --since TIME   only what lasted until TIME or later\n"
    "  --until TIME   only what began at TIME or earlier\n"
    "  --utc          show times in UTC rather than local time\n"
    "  --json         one JSON object per line for each record, then one for\n"
    "                 each name's summary\n"
    "  --html FILE    write one self-contained page to FILE instead: a lane per\n"
    "                 process and thread, named by its job, a row for each name\n"
    "                 held at once, holds as bars, waits hatched in their name's\n"
    "                 colour with a tick at each back-off, give-ups and\n"
    "                 abandonments marked; hover for the\n"
    "                 log lines, zoom with the wheel or the buttons, drag to move;\n"
    "                 it holds every record shown, so narrow a large log first\n"
    "  -h, --help     show this text\n"
    "  --version      show tqlog's version\n"
    "  --             ends the options, so that FILE may begin with -\n"
    "\n"
    "TIMES\n"
    "  TIME is what journalctl's --since takes, in local time unless it ends in\n"
    "  UTC, Z or an offset such as +01:00: \"2026-12-25 03:14:05\", 2026-12-25T03:14,\n"
    "  2026-12-25 (its midnight), 18:24 (today), now, today, yesterday, tomorrow,\n"
    "  an hour ago as -1h, +30min, \"2 days ago\", @1798167600 (seconds since\n"
    "  1970). tqlog shows local time with its offset, as\n"
    "  2026-12-25T04:14:05.120+01:00; --utc shows UTC. The JSON lines have UTC\n"
    "  times.\n"
    "\n"
    "PAIRING\n"
    "  Entries that carry the mutex and the wait (the fields mutex, waitedMs\n"
    "  and abandoned) are paired and timed exactly. Older logs and syslog text\n"
    "  lack them: tqlog pairs their lines by process, and by thread where the\n"
    "  log records it, with the line that names the mutex. What such a log\n"
    "  does not hold is said so or bounded (\"waited under 2 s; the start of its\n"
    "  wait is not in the log\"), never shown as 0; a wait that ends without a\n"
    "  retain has no name there. Records that cannot be paired for certain (a\n"
    "  thread holding two names whose release lines name neither, a process id\n"
    "  used again, lines cut short) are marked ambiguous, with the bounds the\n"
    "  log gives; a line that is not a whole entry becomes a note.\n"
    "\n"
    "EXIT STATUSES\n"
    "  0   every log was read\n"
    "  1   a log could not be read (the others are still shown), or none was found\n"
    "  2   usage error\n"
    "\n"
    "EXAMPLES\n"
    "  Who held the nightly sync's name last night, and who waited:\n"
    "    tqlog --name nightly-sync --since \"2026-12-24 22:00\" --until \"2026-12-25 06:00\"\n"
    "  The page of the whole store:\n"
    "    tqlog --html /tmp/tqlog.html \"$KESTRUM_STORE\"\n"
    "  The journal, as JSON for a script:\n"
    "    journalctl -o json SYSLOG_IDENTIFIER=TQLog | tqlog --json -\n";

struct Options {
    std::vector<std::string> files;
    Selection selection;
    bool json = false;
    bool utc = false;
    bool names = false;  // --names: the names in the log, one a line (for completion)
    std::string html;
};

// The line is built whole and written with one call to standard error, so it does not mix with
// records on standard output.
void say(const std::string &text)
{
    const std::string line = "tqlog: " + text + "\n";
    platform::write(true, line.data(), line.size());
}

// Returns the exit status itself, so that parseOptions() can report an error and leave in one
// statement.
int usageError(const std::string &text)
{
    say(text);
    say("try tqlog --help");
    return 2;
}

// The options from the arguments alone: -1 to go on, or the exit
// status. The files named are moved out of args.
int parseOptions(std::vector<std::string> &args, Options &options, std::int64_t nowMs)
{
    bool filesOnly = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string &arg = args[i];
        if (filesOnly || arg == "-" || arg.empty() || arg[0] != '-') {
            options.files.push_back(std::move(arg));
            continue;
        }
        if (arg == "--") {
            filesOnly = true;
            continue;
        }
        if (arg == "-h" || arg == "--help") {
            platform::write(false, kHelp, sizeof kHelp - 1);
            return 0;
        }
        if (arg == "--version") {
            const std::string version = std::string("tqlog ") + TQLOG_VERSION + "\n";
            platform::write(false, version.data(), version.size());
            return 0;
        }
        if (arg == "--json") {
            options.json = true;
            continue;
        }
        if (arg == "--utc") {
            options.utc = true;
            continue;
        }
        if (arg == "--names") {
            options.names = true;
            continue;
        }
        std::string key = arg, value;
        const std::size_t equals = arg.find('=');
        bool hasValue = false;
        if (equals != std::string::npos) {
            key = arg.substr(0, equals);
            value = arg.substr(equals + 1);
            hasValue = true;
        }
        if (key != "--name" && key != "--pid" && key != "--since" && key != "--until" && key != "--html")
            return usageError("unknown option " + printableEscaped(arg));
        if (!hasValue) {
            if (i + 1 >= args.size())
                return usageError(key + " needs a value");
            value = args[++i];
        }
        Selection &s = options.selection;
        if (key == "--name") {
            s.byName = true;
            s.name = value;
        } else if (key == "--pid") {
            char *end = nullptr;
            const unsigned long long pid = std::strtoull(value.c_str(), &end, 10);
            if (value.empty() || *end != '\0' || pid > 0xFFFFFFFFull || value[0] == '-')
                return usageError("--pid takes a process id, not " + printableEscaped(value));
            s.byPid = true;
            s.pid = static_cast<std::uint32_t>(pid);
        } else if (key == "--since" || key == "--until") {
            std::int64_t ms = 0;
            if (!parseUserTime(value, nowMs, ms))
                return usageError(key + " takes a time as journalctl does (\"2026-12-25 03:14:05\", 18:24, today, "
                                        "yesterday, -1h, \"2 days ago\", @1798167600), not " +
                                  printableEscaped(value));
            if (key == "--since") {
                s.since = true;
                s.sinceMs = ms;
            } else {
                s.until = true;
                s.untilMs = ms;
            }
        } else {
            if (value.empty())
                return usageError("--html needs a file");
            options.html = value;
        }
    }
    if (options.json && !options.html.empty())
        return usageError("--json and --html exclude each other");
    return -1;
}

// One log being read, with the entry it is at: a file, or a file with its
// rotated parts, read oldest first as one log.
struct Source {
    struct File {
        std::string_view path;  // "-": standard input
        std::size_t slot;       // where it is opened ahead, kNoSlot when it was not named
    };
    // Views of the files named, which outlive the sources, and of found.
    std::vector<File> files;
    std::vector<std::string> found;  // the rotated parts found beside the files named
    std::size_t next = 0;            // the next of files to open
    std::string_view name;           // the file being read, as files, or a name that outlives the source
    std::unique_ptr<LineReader> lines;
    Entry head;
    bool hasHead = false;
    std::size_t chunkBytes = std::size_t(1) << 20;  // read at a time
    OpenAhead *ahead = nullptr;                     // where the named files are opened
};

constexpr std::size_t kNoSlot = static_cast<std::size_t>(-1);

// "store.jsonl.2.gz" is part 2 of "store.jsonl"; a file without such an
// ending is part 0, the newest. The log's name is the front of file's.
std::string_view rotationBase(std::string_view file, int &part)
{
    std::string_view base = file;
    if (base.size() > 3 && base.compare(base.size() - 3, 3, ".gz") == 0)
        base.remove_suffix(3);
    part = 0;
    const std::size_t dot = base.rfind('.');
    if (dot != std::string_view::npos && dot + 1 < base.size() && base.size() - dot <= 4 &&
        base.find_first_not_of("0123456789", dot + 1) == std::string_view::npos) {
        for (const char digit : base.substr(dot + 1))
            part = part * 10 + (digit - '0');
        base = base.substr(0, dot);
    }
    return base;
}

// The entries of one folder, listed once for all the logs named in it, each
// with the log it is a part of. Those named otherwise than their log (FILE.1,
// FILE.gz) are sorted by that log, in the folder's order within one, so that
// a log's parts are found by a binary search; the rest (FILE itself), most
// of a folder of logs, are sorted only when a log not named by FILE asks
// whether FILE lies beside it.
struct Folder {
    struct Part {
        std::string_view base;
        int part;
        std::string_view path;
    };
    std::vector<std::string> paths;
    std::vector<Part> rotated;
    std::vector<std::string_view> newest;  // paths that are their log's name, sorted once asked
    bool newestSorted = false;

    void list(const std::string &file)
    {
        paths = platform::siblings(file);
        for (const std::string &path : paths) {
            int part = 0;
            const std::string_view base = rotationBase(path, part);
            if (base.size() != path.size())
                rotated.push_back({base, part, path});
            else
                newest.push_back(path);
        }
        std::stable_sort(rotated.begin(), rotated.end(), [](const Part &a, const Part &b) { return a.base < b.base; });
    }
    std::pair<std::vector<Part>::const_iterator, std::vector<Part>::const_iterator> rotatedOf(std::string_view base) const
    {
        struct ByBase {
            bool operator()(const Part &a, std::string_view b) const { return a.base < b; }
            bool operator()(std::string_view a, const Part &b) const { return a < b.base; }
        };
        return std::equal_range(rotated.begin(), rotated.end(), base, ByBase());
    }
    bool hasNewest(std::string_view base)
    {
        if (!newestSorted) {
            std::sort(newest.begin(), newest.end());
            newestSorted = true;
        }
        return std::binary_search(newest.begin(), newest.end(), base);
    }
};

// The files grouped into logs: the parts of one rotated log together,
// oldest first, in the order their newest part was named. A log named by
// its newest part (FILE) is read with the rotated parts that lie beside it,
// as the default log is; a log named only by some of its older parts is
// read as named, and the parts left out are said. Each file named keeps its
// place among files as its slot.
std::vector<Source> groupSources(const std::vector<std::string> &files, bool findParts)
{
    // Views of files and of the folders' listings, which outlive the groups.
    struct Part {
        int part;
        std::string_view path;
        std::size_t slot;
    };
    struct Group {
        std::string_view base;
        std::vector<Part> parts;
    };
    std::vector<Group> groups;
    std::unordered_map<std::string_view, std::size_t> groupOf;
    groupOf.reserve(files.size());
    for (std::size_t k = 0; k < files.size(); ++k) {
        const std::string &file = files[k];
        int part = 0;
        const std::string_view base = file == "-" ? std::string_view(file) : rotationBase(file, part);
        auto found = groupOf.find(base);
        if (found == groupOf.end() || base == "-") {
            found = groupOf.insert_or_assign(base, groups.size()).first;
            groups.push_back({base, {}});
        }
        groups[found->second].parts.push_back({part, file, k});
    }
    std::unordered_map<std::string_view, Folder> folders;
    std::vector<Source> sources;
    sources.reserve(groups.size() + 1);
    for (Group &group : groups) {
        if (findParts && group.base != "-") {
            const std::size_t slash = group.base.find_last_of("/\\");
            const std::string_view folderName =
                slash == std::string_view::npos ? std::string_view() : group.base.substr(0, slash + 1);
            auto listed = folders.find(folderName);
            if (listed == folders.end()) {
                listed = folders.emplace(folderName, Folder()).first;
                listed->second.list(std::string(group.base));
            }
            Folder &folder = listed->second;
            const bool newestNamed =
                std::any_of(group.parts.begin(), group.parts.end(), [](const Part &part) { return part.part == 0; });
            const auto isNamed = [&](std::string_view path) {
                return std::any_of(group.parts.begin(), group.parts.end(),
                                   [&](const Part &p) { return p.path == path; });
            };
            std::vector<std::string_view> unread;
            const auto beside = folder.rotatedOf(group.base);
            for (auto part = beside.first; part != beside.second; ++part) {
                if (isNamed(part->path))
                    continue;
                if (newestNamed)
                    group.parts.push_back({part->part, part->path, kNoSlot});
                else
                    unread.push_back(part->path);
            }
            if (!isNamed(group.base) && folder.hasNewest(group.base)) {
                if (newestNamed)
                    group.parts.push_back({0, group.base, kNoSlot});
                else
                    unread.push_back(group.base);
            }
            if (!unread.empty()) {
                std::sort(unread.begin(), unread.end());
                std::string list;
                for (const std::string_view file : unread)
                    list += (list.empty() ? "" : ", ") + printableEscaped(file);
                say("read only part of the rotated log " + printableEscaped(group.base) + ": " + list +
                    (unread.size() == 1 ? " lies" : " lie") + " beside it, unread (name " +
                    printableEscaped(group.base) +
                    " to read every part); what began or ended there is shown as not in the log");
            }
        }
        if (group.parts.size() > 1)
            std::stable_sort(group.parts.begin(), group.parts.end(),
                             [](const Part &a, const Part &b) { return a.part > b.part; });
        Source source;
        source.files.reserve(group.parts.size());
        // Reserved before the views of it are taken; the folder's listing
        // does not outlive the grouping.
        source.found.reserve(std::count_if(group.parts.begin(), group.parts.end(),
                                           [](const Part &part) { return part.slot == kNoSlot; }));
        for (const Part &part : group.parts) {
            const bool twice = std::any_of(source.files.begin(), source.files.end(),
                                           [&](const Source::File &file) { return file.path == part.path; });
            if (twice)
                continue;
            if (part.slot != kNoSlot) {
                source.files.push_back({part.path, part.slot});
            } else {
                source.found.emplace_back(part.path);
                source.files.push_back({source.found.back(), kNoSlot});
            }
        }
        sources.push_back(std::move(source));
    }
    return sources;
}

// Opens the source's next file that can be opened; false when none is left.
bool openNext(Source &source, int &status)
{
    while (source.next < source.files.size()) {
        const std::string_view file = source.files[source.next].path;
        const std::size_t slot = source.files[source.next++].slot;
        if (file == "-") {
            source.name = "standard input";
            source.lines = std::make_unique<LineReader>(platform::standardInput());
            return true;
        }
        std::string error;
        if (slot != kNoSlot && source.ahead != nullptr) {
            source.lines = source.ahead->take(slot, error);
        } else {
            std::unique_ptr<ByteStream> stream = platform::openFile(std::string(file), error, source.chunkBytes);
            if (stream)
                source.lines = std::make_unique<LineReader>(std::move(stream), source.chunkBytes);
        }
        if (!source.lines) {
            say(printableEscaped(file) + ": " + error);
            status = 1;
            continue;
        }
        source.name = file;
        return true;
    }
    source.lines.reset();
    return false;
}

// Reads on to the source's next entry of the TQLog facility; lines that are
// no entry become notes.
void advance(Source &source, Timeline &timeline, std::int64_t referenceMs, int &status)
{
    source.hasHead = false;
    while (source.lines || openNext(source, status)) {
        std::string_view line;
        while (source.lines->next(line)) {
            const LineKind kind = parseLine(line, source.head, referenceMs);
            if (kind == LineKind::entry) {
                source.hasHead = true;
                // A file read to its end gives its buffer back now, not when
                // its turn comes: many small logs waiting for their turn
                // hold their next entry alone.
                if (source.lines->done())
                    source.lines.reset();
                return;
            }
            if (kind == LineKind::notAnEntry)
                timeline.badLine(std::string(source.name) + ":" + std::to_string(source.lines->lineNumber()), line);
        }
        if (!source.lines->error().empty()) {
            say(std::string(source.name) + ": " + source.lines->error());
            status = 1;
        }
        source.lines.reset();
    }
}

bool writeWholeFile(const std::string &path, const std::string &contents, std::string &error)
{
    std::FILE *file = platform::createFile(path, error);
    if (file == nullptr)
        return false;
    const bool written = std::fwrite(contents.data(), 1, contents.size(), file) == contents.size();
    // Buffered bytes may reach the disk only on closing, so a full disk can show up here first.
    // The file is closed before either result is tested, so a short write does not leave it open.
    const bool closed = std::fclose(file) == 0;
    if (!written || !closed) {
        error = "could not be written whole";
        return false;
    }
    return true;
}

}  // namespace

int run(std::vector<std::string> arguments)
{
    Options options;
    const std::int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count();
    const int parsed = parseOptions(arguments, options, nowMs);
    if (parsed >= 0)
        return parsed;

    int status = 0;
    platform::DefaultLog defaultLog;
    if (options.files.empty()) {
        defaultLog = platform::defaultLog();
        if (defaultLog.files.empty() && defaultLog.command.empty()) {
            say("no log found on this machine: " + defaultLog.why);
            return 1;
        }
    }
    const std::vector<std::string> &files = options.files.empty() ? defaultLog.files : options.files;
    const std::vector<std::string> &command = defaultLog.command;
    // The command is started first: the threads that open files ahead may
    // hold a copy of the process's descriptors as they are when they start,
    // and none may hold the writing end of the command's pipe, whose end the
    // reading waits for.
    std::string commandError;
    std::unique_ptr<ByteStream> commandStream;
    if (!command.empty())
        commandStream = platform::commandOutput(command, commandError);
    // Many logs read side by side share about 32 MiB of buffers. The files
    // named are opened from here on, while the rotated parts beside them are
    // looked for.
    const std::size_t chunkBytes = std::max<std::size_t>(16384, (std::size_t(32) << 20) / (files.size() + 1));
    OpenAhead ahead(files, chunkBytes);
    // A log named without its rotated parts gets them, as the default log
    // has them already.
    std::vector<Source> sources = groupSources(files, !options.files.empty());
    for (Source &source : sources) {
        source.chunkBytes = chunkBytes;
        source.ahead = &ahead;
    }
    // The logs as the page names them.
    std::vector<std::string> names;
    if (!options.html.empty())
        for (const std::string &file : files)
            names.push_back(file == "-" ? "standard input" : file);
    std::string shown;  // the command, as the source is named
    if (!command.empty()) {
        for (const std::string &word : command)
            shown += (shown.empty() ? "" : " ") + word;
        if (!commandStream) {
            say(command[0] + ": " + commandError);
            status = 1;
        } else {
            Source source;
            source.name = shown;
            source.lines = std::make_unique<LineReader>(std::move(commandStream));
            sources.push_back(std::move(source));
            names.push_back(shown);
        }
    }

    Output out;
    Summary summary;
    TextWriter text(out, options.utc);
    JsonWriter json(out);
    PageCollector page;
    NameCollector nameList;
    RecordSink &writer = options.names           ? static_cast<RecordSink &>(nameList)
                         : !options.html.empty() ? static_cast<RecordSink &>(page)
                         : options.json          ? static_cast<RecordSink &>(json)
                                                 : static_cast<RecordSink &>(text);
    SelectingSink selected(options.selection, writer, summary);
    Timeline timeline(selected);
    const std::int64_t referenceMs = nowMs;

    // Each log is in the order its writers appended (not quite the order of
    // their times); several logs are merged by time, the earlier log first
    // where times are equal.
    for (Source &source : sources)
        advance(source, timeline, referenceMs, status);
    if (sources.size() == 1) {
        Source &only = sources[0];
        while (only.hasHead) {
            timeline.add(only.head);
            advance(only, timeline, referenceMs, status);
        }
    } else {
        // The sources at their next entry, the earliest first.
        using Head = std::pair<std::int64_t, std::size_t>;
        std::priority_queue<Head, std::vector<Head>, std::greater<Head>> heads;
        for (std::size_t k = 0; k < sources.size(); ++k)
            if (sources[k].hasHead)
                heads.push({sources[k].head.timeMs, k});
        while (!heads.empty()) {
            Source &next = sources[heads.top().second];
            heads.pop();
            timeline.add(next.head);
            advance(next, timeline, referenceMs, status);
            if (next.hasHead)
                heads.push({next.head.timeMs, static_cast<std::size_t>(&next - sources.data())});
        }
    }
    timeline.finish();

    if (options.names) {
        nameList.write(out);
    } else if (!options.html.empty()) {
        std::string error;
        if (!writeWholeFile(options.html, page.page(names, options.utc), error)) {
            say(printableEscaped(options.html) + ": " + error);
            return 1;
        }
    } else if (options.json) {
        summary.writeJson(out);
    } else {
        summary.writeText(out, options.utc);
    }
    out.flush();
    return status;
}

}  // namespace tqlog
