// SPDX-License-Identifier: BSD-3-Clause
#pragma once

// One image through standard input or standard output: "-" as the input,
// "-o -" as the output. The image is compressed in memory by the bytes call.

#include <compressor/ImageCompressor.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace imgslim {

struct StreamRequest {
  // "-" for standard input, else a file.
  std::string input = "-";
  // "-" or absent for standard output, else a file or folder. Into a folder
  // the result of standard input is named "stdin" with the format's suffix
  // (with force; a generated name otherwise, as for files).
  std::optional<std::string> output;
  bool force = false;
  // Its output_format empty: the format of the input's content (PNG or JPEG).
  compressor::BytesOptions bytes;
};

// The input's bytes: standard input until its end, read in short waits so
// that a stop request ends a wait on a writer that sends nothing.
std::vector<std::uint8_t> read_standard_input();

// "PNG" or "JPEG" by the content's signature; nothing for anything else.
std::optional<std::string> content_format(const std::vector<std::uint8_t>& bytes);

// Reads, compresses and writes the result; a missed target or size cap is
// handed to `warn`. Returns where the result went ("-" for standard output).
// Failures are thrown as the library throws them.
std::string run_stream(const StreamRequest& request, const std::function<void(std::string_view)>& warn);

}  // namespace imgslim
