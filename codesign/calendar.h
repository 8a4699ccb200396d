// Calendar maths for the dates a requirement compares: its own timestamp text, and the
// GeneralizedTime text certificates store. Proleptic Gregorian calendar, UTC, years 0000-9999.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::cs {

// "YYYY-MM-DD[( |T)HH:MM:SS[ ][Z|+HHMM|-HHMM|+HH:MM|-HH:MM]]", UTC unless an offset is given, to
// seconds since 1970; none for anything else or outside years 0000-9999.
std::optional<int64_t> parseTimestamp(std::string_view text);

// Seconds since 1970 as "YYYY-MM-DD HH:MM:SS +0000", which parseTimestamp reads back.
std::string formatTimestamp(int64_t seconds);

// GeneralizedTime text "YYYYMMDDHHMMSS[.fff]Z" to seconds since 1970 (with the fraction).
std::optional<double> parseGeneralizedTime(std::string_view text);

}  // namespace qv::cs
