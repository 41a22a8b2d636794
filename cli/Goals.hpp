// SPDX-License-Identifier: BSD-3-Clause
#pragma once

// --target and --max-size values, and what -v and --report show per file.

#include <compressor/ImageCompressor.hpp>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace imgslim {

// A usage error; what() is the message shown.
struct GoalRejected : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A number with 0 < score <= 100.
double parse_target(const std::string& text);
// Bytes, or with a k or M suffix (1024-based); above 0.
std::uint64_t parse_max_size(const std::string& text);
// --memory: bytes, or with a k, M or G suffix (1024-based); 0 is no limit.
std::uint64_t parse_memory(const std::string& text);

// --shard: "I/N", whole numbers with 1 <= I <= N.
compressor::Shard parse_shard(const std::string& text);

// --format: jpeg, png, webp, avif, jxl or auto, in any case.
compressor::ImageFormat parse_format(const std::string& text);
// --formats: a comma-separated list of those but auto; repeats count once.

// --jpeg-encoder: mozjpeg or jpegli, in any case.
compressor::JpegEncoder parse_jpeg_encoder(const std::string& text);
// --effort: a whole number from 1 to 5.
int parse_effort(const std::string& text);

// A directory with a subdirectory (what a walk without -r passes by).
bool has_subdirectory(const std::string& path);
std::vector<compressor::ImageFormat> parse_format_list(const std::string& text);

// A JSON string literal of `text`; bytes that are not UTF-8 become U+FFFD.
std::string json_string(std::string_view text);
// One JSON Lines record of --report.
std::string report_line(const compressor::FileReport& file);
// The line -v prints for a file.
std::string file_line(const compressor::FileReport& file);

}  // namespace imgslim
