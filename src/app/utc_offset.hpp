#pragma once
// The local time's distance from UTC, as "/bin/date" reports it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere::utc_offset {

inline constexpr std::string_view kDateProgram = "/bin/date";

// "+HHMM" or "-HHMM" between white space: the signed seconds east of UTC; none for anything else.
std::optional<std::int32_t> parse_utc_offset(std::string_view text);

// The standard output of `program` run with the single argument "+%z"; 0 when it cannot run or
// says something else.
std::int32_t utc_offset_secs(const std::string& program = std::string(kDateProgram));

}  // namespace quillmere::utc_offset
