// How values look inside an image database file: date-times as text, text as UTF-8
// (the program speaks the system's 8-bit code page), images as BLOBs byte for byte.
#ifndef IMGSYNC_IMAGEDB_VALUE_FORMS_H_
#define IMGSYNC_IMAGEDB_VALUE_FORMS_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/env.h"

namespace imgsync::imagedb {

// Days since 1899-12-30 with the time of day as the fraction. Before that day the fraction
// counts forward from midnight although the value is negative (-1.25 is 1899-12-29 06:00).
using DateTime = double;

// Date and time (to the millisecond) as a day count; nullopt when a part is out of range.
std::optional<DateTime> EncodeDateTime(int year, int month, int day, int hour = 0, int minute = 0,
                                       int second = 0, int millisecond = 0);
// The calendar parts of a day count, rounded to the nearest millisecond.
platform::LocalTime DecodeDateTime(DateTime value);

// The stored text: "yyyy-mm-dd hh:nn:ss.zzz", or "yyyy-mm-dd" when the time is midnight.
std::string DateTimeToText(DateTime value);
// The same text written into out, which holds kDateTimeTextCapacity bytes (no terminating
// zero); returns its length. For callers that write one per row and keep their buffer.
inline constexpr size_t kDateTimeTextCapacity = 64;
size_t WriteDateTimeText(DateTime value, char* out);

// A Julian day number (SQLite's day count; days begin at noon) as a date-time, rounded to
// the millisecond; nullopt when the date falls before year 1.
std::optional<DateTime> DateTimeFromJulianDay(double julian_day);

// A stored text value read as a date-time: "YYYY-MM-DD" or "DD.MM.YYYY", then blanks or
// 'T'/'t', then an optional "HH:MM[:SS[.digits]]" whose digits count milliseconds; a text
// in neither date form is read as a Julian day number. nullopt: no value.
std::optional<DateTime> DateTimeFromText(std::string_view text);

}  // namespace imgsync::imagedb

#endif  // IMGSYNC_IMAGEDB_VALUE_FORMS_H_
