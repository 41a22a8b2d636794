// SPDX-License-Identifier: BSD-3-Clause
// libFuzzer target: the text of the quality option. Any text must give a
// single value or a range 1 <= min <= max, or a Rejected error whose message
// is valid UTF-8 and names the accepted format.

#include "QualityInteger.hpp"

#include <utf8proc.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

bool valid_utf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  for (utf8proc_ssize_t pos = 0, size = static_cast<utf8proc_ssize_t>(text.size()); pos < size;) {
    utf8proc_int32_t code = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(bytes + pos, size - pos, &code);
    if (n <= 0) return false;
    pos += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const compressor::Quality quality = imgslim::QualityInteger::convert(text);
    if (const auto range = quality.range()) {
      if (range->min < 1 || range->min > range->max) std::abort();
    } else if (!quality.single()) {
      std::abort();
    }
  } catch (const imgslim::QualityInteger::Rejected& e) {
    const std::string_view message = e.what();
    if (!valid_utf8(message) || !message.ends_with("The parameter does not conform to the format like 80-90 or 90")) {
      std::abort();
    }
  }
  return 0;
}
