// This file is --list: the named mutexes that are held, abandoned or waited
// for (every one with --all, or those named), in columns as lslocks shows
// its locks, or as one JSON array; and the hidden --names for completion.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "Lines.h"
#include "Words.h"

namespace tqlock {

namespace {

using platform::Holding;

// Longer names are cut in the table (never in JSON).
constexpr std::size_t kNameColumns = 48;

const char *stateWord(Holding::State state)
{
    switch (state) {
    case Holding::free:
        return "free";
    case Holding::held:
        return "held";
    case Holding::abandoned:
        return "abandoned";
    default:
        return "unknown";
    }
}

const char *waitersWord(Holding::Waiters waiters)
{
    switch (waiters) {
    case Holding::some:
        return "yes";
    case Holding::perhaps:
        return "maybe";
    default:
        return "no";
    }
}

// The name as the user types it: with "Global\" for a global one.
std::string spelt(const Holding &row)
{
    return (row.global ? "Global\\" : "") + row.name;
}

// Whether a name is worth a row without --all: someone holds it, its holder
// ended holding it, or someone waits (or may wait) for it.
bool inUse(const Holding &row)
{
    return row.state != Holding::free || row.waiters != Holding::none;
}

using Json = nlohmann::ordered_json;

bool held(const Holding &row)
{
    return row.state == Holding::held;
}

bool commandKnown(const Holding &row)
{
    return held(row) && !row.command.empty();
}

// What --list shows of a name, one entry a fact, in the order of the table's
// columns and of the JSON keys: its column in the table (none for a fact
// that only JSON carries) and its key and value in JSON. The command line,
// the table's last column, runs on as lslocks' last column does.
struct Column {
    const char *header;  // nullptr: JSON only
    const char *key;
    std::string (*cell)(const Holding &row);
    Json (*value)(const Holding &row);
};
const Column kColumns[] = {
    {"NAME", "name",
     [](const Holding &row) -> std::string { return fitted(printable(spelt(row)), kNameColumns, "\xE2\x80\xA6"); },
     [](const Holding &row) -> Json { return row.name; }},
    {"SCOPE", "scope", [](const Holding &row) -> std::string { return row.global ? "global" : "local"; },
     [](const Holding &row) -> Json { return row.global ? "global" : "local"; }},
    {"STATE", "state", [](const Holding &row) -> std::string { return stateWord(row.state); },
     [](const Holding &row) -> Json { return stateWord(row.state); }},
    {"PID", "pid",
     [](const Holding &row) -> std::string { return held(row) && row.process ? std::to_string(row.process) : "-"; },
     [](const Holding &row) -> Json { return held(row) && row.process ? Json(row.process) : Json(nullptr); }},
    {"HELD", "heldSeconds", [](const Holding &row) -> std::string { return held(row) ? duration(row.heldMs) : "-"; },
     [](const Holding &row) -> Json {
         return held(row) ? Json(static_cast<double>(row.heldMs) / 1000.0) : Json(nullptr);
     }},
    // The kernel's mark alone: nobody can tell whether anyone still waits.
    {"WAITERS", "waiters", [](const Holding &row) -> std::string { return waitersWord(row.waiters); },
     [](const Holding &row) -> Json {
         return row.waiters == Holding::perhaps ? Json(nullptr) : Json(row.waiters == Holding::some);
     }},
    {nullptr, "waitingProcesses", nullptr, [](const Holding &row) -> Json { return row.waiting; }},
    {"COMMAND", "command",
     [](const Holding &row) -> std::string { return commandKnown(row) ? shellQuoted(row.command) : "-"; },
     [](const Holding &row) -> Json { return commandKnown(row) ? Json(shellQuoted(row.command)) : Json(nullptr); }},
    {nullptr, "arguments", nullptr,
     [](const Holding &row) -> Json { return commandKnown(row) ? Json(row.command) : Json(nullptr); }},
};

std::string json(const std::vector<Holding> &rows)
{
    Json out = Json::array();
    for (const Holding &row : rows) {
        Json entry = Json::object();
        for (const Column &column : kColumns)
            entry[column.key] = column.value(row);
        out.push_back(entry);
    }
    return out.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string table(const std::vector<Holding> &rows)
{
    std::vector<std::vector<std::string>> cells(1);
    for (const Column &column : kColumns)
        if (column.header)
            cells[0].push_back(column.header);
    for (const Holding &row : rows) {
        cells.emplace_back();
        for (const Column &column : kColumns)
            if (column.header)
                cells.back().push_back(column.cell(row));
    }
    std::vector<std::size_t> widths(cells[0].size(), 0);
    for (const auto &line : cells)
        for (std::size_t column = 0; column < line.size(); ++column)
            widths[column] = std::max(widths[column], displayWidth(line[column]));
    std::string text;
    for (const auto &line : cells) {
        std::string out;
        for (std::size_t column = 0; column < line.size(); ++column) {
            out += line[column];
            if (column + 1 < line.size())
                out += std::string(widths[column] - displayWidth(line[column]) + 2, ' ');
        }
        text += out + "\n";
    }
    return text;
}

}  // namespace

int list(const Request &request)
{
    if (!platform::canList()) {
        say("--list: the Windows kernel does not tell who holds a mutex");
        return kExitUnavailable;
    }
    std::vector<Holding> rows;
    if (request.first < platform::argumentCount()) {
        // Names asked for are shown whatever their state, one row for each
        // object however many spellings name it ("x", "Local\\x" and
        // "Session\\x" are one on Linux).
        for (int index = request.first; index < platform::argumentCount(); ++index) {
            std::u16string name;
            if (!platform::argumentName(index, name))
                return usageError("NAME is not valid UTF-8");
            Holding holding = platform::inspectName(name);
            if (holding.state == Holding::unknown) {
                say(platform::argumentText(index) + ": cannot be read: " +
                    refusalReason(holding.error, platform::scopeOf(name).global, holding.reason));
                return kExitOsError;
            }
            if (std::none_of(rows.begin(), rows.end(), [&](const Holding &row) {
                    return row.global == holding.global && row.name == holding.name;
                }))
                rows.push_back(holding);
        }
    } else {
        std::uint32_t error = 0;
        std::vector<Holding> every;
        if (!platform::listNames(every, error)) {
            say("--list: the named mutexes cannot be read (error " + std::to_string(error) + ")");
            return kExitOsError;
        }
        for (const Holding &row : every)
            if (request.all || request.action == Request::names || inUse(row))
                rows.push_back(row);
    }

    if (request.action == Request::names) {
        // For completion: every name as the user would type it, one a line;
        // a name that a line cannot hold is left out.
        std::string text;
        for (const Holding &row : rows)
            if (printable(row.name) == row.name)
                text += spelt(row) + "\n";
        platform::writeText(false, text);
        return 0;
    }
    platform::writeText(false, request.json ? json(rows) : table(rows));
    return 0;
}

}  // namespace tqlock
