// SPDX-License-Identifier: BSD-3-Clause
#include "PixelSize.hpp"

namespace imgslim {

std::optional<std::uint32_t> parse_pixel_size(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Stops before the value could overflow.
    if (value > kMaxPixelSize) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return value;
}

}  // namespace imgslim
