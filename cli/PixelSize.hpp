// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace imgslim {

constexpr std::uint32_t kMaxPixelSize = 65535;

// A size in pixels for --width, --height and --long-edge: decimal digits
// only, 1 to kMaxPixelSize; absent otherwise.
std::optional<std::uint32_t> parse_pixel_size(std::string_view text);

}  // namespace imgslim
