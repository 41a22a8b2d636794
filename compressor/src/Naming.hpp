// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <string>

namespace compressor {

// Seconds since 1970 in plain notation with the fewest digits that read back
// as the same double, and always a digit after the point ("1700000000.0").
std::string format_time_text(double seconds);
// The current wall-clock time, formatted as above; a reading that equals or
// precedes the last one of this process moves on to the next double instead.
std::string time_text();

inline constexpr const char* kNamePrefix = "Velmorant";

}  // namespace compressor
