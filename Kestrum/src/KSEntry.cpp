// This file contains the portable wording of an entry: UTF-8 repair, the ISO
// 8601 time and the store's JSON line.
#include "KSEntry.h"

#include <cstdio>

#include <nlohmann/json.hpp>

std::string ksValidUTF8(std::string_view text)
{
    static const char replacement[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        unsigned char lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            out.push_back(static_cast<char>(lead));
            ++i;
            continue;
        }
        // The bytes that may follow the lead byte: the second byte's range is
        // narrower for some leads, which rules out overlong forms, surrogates
        // and code points above U+10FFFF.
        int trailing;
        unsigned char low = 0x80, high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            trailing = 1;
        } else if (lead == 0xE0) {
            trailing = 2;
            low = 0xA0;
        } else if (lead == 0xED) {
            trailing = 2;
            high = 0x9F;
        } else if (lead >= 0xE1 && lead <= 0xEF) {
            trailing = 2;
        } else if (lead == 0xF0) {
            trailing = 3;
            low = 0x90;
        } else if (lead == 0xF4) {
            trailing = 3;
            high = 0x8F;
        } else if (lead >= 0xF1 && lead <= 0xF3) {
            trailing = 3;
        } else {
            out.append(replacement);
            ++i;
            continue;
        }
        size_t end = i + 1;
        int seen = 0;
        while (seen < trailing && end < text.size()) {
            unsigned char next = static_cast<unsigned char>(text[end]);
            if (seen == 0 ? (next < low || next > high) : (next < 0x80 || next > 0xBF))
                break;
            ++end;
            ++seen;
        }
        if (seen == trailing)
            out.append(text.substr(i, end - i));
        else
            out.append(replacement);
        i = end;
    }
    return out;
}

std::string ksISOTime(std::int64_t timeMs)
{
    // Floor division, so that times before 1970 still land on the right day.
    std::int64_t days = timeMs / 86400000;
    std::int64_t msOfDay = timeMs % 86400000;
    if (msOfDay < 0) {
        msOfDay += 86400000;
        --days;
    }
    // Civil date from days since 1970-01-01 (proleptic Gregorian calendar),
    // counted in 400-year eras that start on 1 March.
    std::int64_t z = days + 719468;
    std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    std::int64_t dayOfEra = z - era * 146097;
    std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    std::int64_t monthIndex = (5 * dayOfYear + 2) / 153;
    int day = static_cast<int>(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
    int month = static_cast<int>(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
    long long year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);

    int hour = static_cast<int>(msOfDay / 3600000);
    int minute = static_cast<int>(msOfDay / 60000 % 60);
    int second = static_cast<int>(msOfDay / 1000 % 60);
    int millisecond = static_cast<int>(msOfDay % 1000);
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%04lld-%02d-%02dT%02d:%02d:%02d.%03dZ", year, month, day, hour, minute,
                  second, millisecond);
    return buffer;
}

std::string ksStoreLine(const ksEntryRecord &entry)
{
    nlohmann::ordered_json object;
    object["time"] = ksISOTime(entry.timeMs);
    object["pid"] = entry.processId;
    object["process"] = entry.process;
    object["facility"] = entry.facility;
    object["level"] = entry.severity;
    object["message"] = entry.text;
    // The texts are valid UTF-8 already; replacing is the fallback that keeps
    // dump from ever throwing on them.
    std::string line = object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    line.push_back('\n');
    return line;
}
