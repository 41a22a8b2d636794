// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <compressor/ImageCompressor.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace imgslim {

// Decimal integer with optional surrounding white space, one sign directly
// before the digits and single underscores between digits; absent otherwise.
std::optional<int> _parse_int(std::string_view text);

// The value type of the quality option: "90" or "80-90".
class QualityInteger {
 public:
  class Rejected : public std::invalid_argument {
   public:
    using std::invalid_argument::invalid_argument;
  };

  // Throws Rejected with the message the user sees.
  static compressor::Quality convert(std::string_view text);

  // The pieces written as a bracketed list of quoted strings: ['80', '90'].
  static std::string format_pieces(const std::vector<std::string>& pieces);
};

// The command: checks the path text and compresses.
void cli_compress(const std::string& fp, bool force, compressor::Quality quality,
                  const std::optional<std::string>& output, bool webp);

// The command for any number of paths, through the batch run: checks each
// path text as cli_compress does, an empty output counting as none.
compressor::BatchSummary cli_compress_paths(const std::vector<std::string>& paths, const std::optional<std::string>& output,
                                            compressor::BatchOptions options);

}  // namespace imgslim
