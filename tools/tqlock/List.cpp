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

// Longer names are cut in the table (never in JSON); the command line, the
// last column, runs on as lslocks' last column does.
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

std::string json(const std::vector<Holding> &rows)
{
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const Holding &row : rows) {
        nlohmann::ordered_json entry = {{"name", row.name},
                                        {"scope", row.global ? "global" : "local"},
                                        {"state", stateWord(row.state)},
                                        {"pid", nullptr},
                                        {"command", nullptr},
                                        {"arguments", nullptr},
                                        {"heldSeconds", nullptr},
                                        {"waiters", row.waiters == Holding::some},
                                        {"waitingProcesses", row.waiting}};
        // The kernel's mark alone: nobody can tell whether anyone still waits.
        if (row.waiters == Holding::perhaps)
            entry["waiters"] = nullptr;
        if (row.state == Holding::held) {
            if (row.process != 0)
                entry["pid"] = row.process;
            if (!row.command.empty()) {
                entry["command"] = shellQuoted(row.command);
                entry["arguments"] = row.command;
            }
            entry["heldSeconds"] = static_cast<double>(row.heldMs) / 1000.0;
        }
        out.push_back(entry);
    }
    return out.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

std::string table(const std::vector<Holding> &rows)
{
    std::vector<std::vector<std::string>> cells{{"NAME", "SCOPE", "STATE", "PID", "HELD", "WAITERS", "COMMAND"}};
    for (const Holding &row : rows) {
        bool held = row.state == Holding::held;
        cells.push_back({fitted(printable(spelt(row)), kNameColumns, "\xE2\x80\xA6"), row.global ? "global" : "local",
                         stateWord(row.state), held && row.process ? std::to_string(row.process) : "-",
                         held ? duration(row.heldMs) : "-", waitersWord(row.waiters),
                         held && !row.command.empty() ? shellQuoted(row.command) : "-"});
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
