// This file contains the tree's one writing of a time as ISO 8601 in UTC with
// milliseconds ("2026-12-22T15:39:20.123Z"), as the log client stores it and
// the log reader shows it, and the proleptic Gregorian calendar both ways.
// Header-only, and it writes into a caller's buffer without allocating.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace textlayer {

// Days since 1970-01-01 of a civil date.
inline std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day)
{
    year -= month <= 2 ? 1 : 0;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const unsigned yearOfEra = static_cast<unsigned>(year - era * 400);
    const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

// The civil date of days since 1970-01-01, counted in 400-year eras that
// start on 1 March.
inline void civilFromDays(std::int64_t days, long long &year, int &month, int &day)
{
    const std::int64_t z = days + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t dayOfEra = z - era * 146097;
    const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const std::int64_t monthIndex = (5 * dayOfYear + 2) / 153;
    day = static_cast<int>(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
    month = static_cast<int>(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
    year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
}

// The most bytes putIsoTime writes (a year of up to 20 characters).
constexpr std::size_t kIsoTimeBound = 44;

// Puts value as exactly width digits, with leading zeros.
inline void putIsoDigits(char *&at, int value, int width)
{
    for (int i = width - 1; i >= 0; --i) {
        at[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    at += width;
}

// Puts milliseconds since 1970 as "2026-12-22T15:39:20.123Z" at `at`, which
// has room for kIsoTimeBound bytes, and moves `at` past it. No NUL. A year
// outside 0-9999 is written in full ("-001", "10000").
inline void putIsoTime(char *&at, std::int64_t timeMs)
{
    // Floor division, so that times before 1970 still land on the right day.
    std::int64_t days = timeMs / 86400000;
    std::int64_t msOfDay = timeMs % 86400000;
    if (msOfDay < 0) {
        msOfDay += 86400000;
        --days;
    }
    long long year;
    int month, day;
    civilFromDays(days, year, month, day);
    if (year >= 0 && year <= 9999) {
        putIsoDigits(at, static_cast<int>(year), 4);
    } else {
        char wide[24];
        int length = std::snprintf(wide, sizeof wide, "%04lld", year);
        for (int i = 0; i < length && i < static_cast<int>(sizeof wide); ++i)
            *at++ = wide[i];
    }
    *at++ = '-';
    putIsoDigits(at, month, 2);
    *at++ = '-';
    putIsoDigits(at, day, 2);
    *at++ = 'T';
    putIsoDigits(at, static_cast<int>(msOfDay / 3600000), 2);
    *at++ = ':';
    putIsoDigits(at, static_cast<int>(msOfDay / 60000 % 60), 2);
    *at++ = ':';
    putIsoDigits(at, static_cast<int>(msOfDay / 1000 % 60), 2);
    *at++ = '.';
    putIsoDigits(at, static_cast<int>(msOfDay % 1000), 3);
    *at++ = 'Z';
}

}  // namespace textlayer
