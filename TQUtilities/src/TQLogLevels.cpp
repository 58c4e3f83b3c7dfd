// This file contains the mapping of a stored "ShouldLog" value to a log
// level, through the words of levelStringTable.
#include "TQLogLevels.h"

#include "TQFramework.h"

// Reduces a stored preference value to text and looks that text up in the word table, so one table
// decides for texts, booleans and integers alike.
int32_t TQLogLevelFromString(const uk_value *value)
{
    // The starting row 9 is the last index of the ten-row table and must change with its size.
    for (int row = 9; row >= 0; --row) {
        if (uk_text_compare(value, TQSTR(levelStringTable[row].word), UK_COMPARE_IGNORING_CASE) == UK_ORDER_SAME)
            return levelStringTable[row].level;
    }
    return kTQLogLevelUnresolved;
}

int32_t TQLogLevelOfValue(const uk_value *value)
{
    switch (uk_value_kind(value)) {
    case UK_KIND_TEXT:
        return TQLogLevelFromString(value);
    case UK_KIND_BOOLEAN:
        return TQLogLevelFromString(TQSTR(uk_boolean_truth(value) ? "true" : "false"));
    case UK_KIND_NUMBER: {
        int64_t integer = 0;
        if (!uk_number_integer(value, &integer))
            return kTQLogLevelUnresolved;
        uk_value *text =
            uk_text_create_formatted(UK_ALLOCATOR_DEFAULT, nullptr, TQSTR("%lld"), static_cast<long long>(integer));
        if (text == nullptr)
            return kTQLogLevelUnresolved;
        // The integer 1 becomes "1" and gives level 3, while 2 becomes "2", matches no word and
        // stays unresolved.
        int32_t level = TQLogLevelFromString(text);
        uk_value_drop(text);
        return level;
    }
    default:
        return kTQLogLevelUnresolved;
    }
}
