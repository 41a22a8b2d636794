// SPDX-License-Identifier: BSD-3-Clause
#include "Goals.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "Progress.hpp"

#include <charconv>
#include <filesystem>
#include <cmath>
#include <cstdio>
#include <limits>

namespace imgslim {
namespace {

// Converts between command-line text and the compressor's types, in both directions. The parse
// functions accept a value only if the whole text fits, and otherwise throw GoalRejected with a
// message naming the option. report_line and file_line turn a finished FileReport into a JSON
// object or readable text, sharing fixed for decimals; report_line sends paths through
// json_string. The functions keep no state between calls.
std::string fixed(double value, const char* format) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// Length of the well-formed UTF-8 sequence at s[i], or 0.
std::size_t utf8_length(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  std::size_t n = 0;
  // Allowed range of the second byte; some lead bytes narrow it below. Later bytes may use the
  // full 0x80 to 0xBF.
  unsigned lo = 0x80, hi = 0xBF;
  // 0xC0 and 0xC1 could only start overlong forms of ASCII, so they end in the return 0, as do
  // stray continuation bytes and anything above 0xF4.
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    // Anything lower would be an overlong form of a character that fits in two bytes.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    // The same for four bytes: below 0x90 the character fits in three. The 0x8F limit for 0xF4
    // stops at U+10FFFF, the last code point.
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // Must come before the bytes after the first are read; a sequence cut off by the end of the text
  // counts as malformed.
  if (i + n > s.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return n;
}

}  // namespace

double parse_target(const std::string& text) {
  double value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // from_chars also reads "inf" and "nan", and NaN would pass both range comparisons, hence
  // isfinite. The test on ptr rejects trailing text such as "80x".
  if (text.empty() || ec != std::errc() || ptr != end || !std::isfinite(value) || value <= 0 || value > 100) {
    throw GoalRejected("--target: \"" + text + "\" is not a score above 0 and at most 100");
  }
  return value;
}

// Reads a byte count with an optional binary unit: "500k" is 500 * 1024 = 512000. The suffixes are
// case-sensitive and just one is removed, so "5kM" fails.
std::uint64_t parse_max_size(const std::string& text) {
  std::string_view digits = text;
  std::uint64_t unit = 1;
  if (digits.ends_with('k')) unit = 1024;
  if (digits.ends_with('M')) unit = 1024 * 1024;
  if (unit != 1) digits.remove_suffix(1);
  std::uint64_t value = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // A number too big for 64 bits still counts as whole, since from_chars consumes its digits; it
  // then gets the "too large" message below.
  const bool whole = !digits.empty() && ec != std::errc::invalid_argument && ptr == digits.data() + digits.size();
  // from_chars takes no minus sign for an unsigned type, so without this check "-5" would be
  // reported as not being a number.
  if (digits.size() > 1 && digits.front() == '-' && digits[1] >= '0' && digits[1] <= '9') {
    throw GoalRejected("--max-size: the size must be above 0");
  }
  if (!whole) {
    throw GoalRejected("--max-size: \"" + text + "\" is not a size in bytes (a whole number, optionally with k or M)");
  }
  // Dividing the limit avoids overflow in the check itself. With M, the largest value accepted is
  // 17592186044415.
  if (ec == std::errc::result_out_of_range || value > std::numeric_limits<std::uint64_t>::max() / unit) {
    throw GoalRejected("--max-size: \"" + text + "\" is too large");
  }
  if (value == 0) throw GoalRejected("--max-size: the size must be above 0");
  return value * unit;
}

// Like parse_max_size with G added, but 0 is accepted and a size that overflows gets the same
// message as malformed text.
std::uint64_t parse_memory(const std::string& text) {
  std::string_view digits = text;
  std::uint64_t unit = 1;
  if (digits.ends_with('k')) unit = std::uint64_t{1} << 10;
  if (digits.ends_with('M')) unit = std::uint64_t{1} << 20;
  if (digits.ends_with('G')) unit = std::uint64_t{1} << 30;
  if (unit != 1) digits.remove_suffix(1);
  std::uint64_t value = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size() ||
      value > std::numeric_limits<std::uint64_t>::max() / unit) {
    throw GoalRejected("--memory: \"" + text + "\" is not a size in bytes (a whole number, optionally with k, M or G)");
  }
  return value * unit;
}

compressor::Shard parse_shard(const std::string& text) {
  const auto number = [](std::string_view digits, unsigned& value) {
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return !digits.empty() && ec == std::errc() && ptr == digits.data() + digits.size();
  };
  const std::size_t slash = text.find('/');
  compressor::Shard shard;
  // Splits at the first slash, so "2/3/4" fails because "3/4" isn't a number. The two index checks
  // also rule out a count of 0: no index is both at least 1 and at most 0.
  if (slash == std::string::npos || !number(std::string_view(text).substr(0, slash), shard.index) ||
      !number(std::string_view(text).substr(slash + 1), shard.count) || shard.index < 1 ||
      shard.index > shard.count) {
    throw GoalRejected("--shard: \"" + text + "\" is not I/N, part I of N with 1 <= I <= N (for example 2/3)");
  }
  return shard;
}

// Returns text as a quoted JSON string that is valid UTF-8 whatever bytes come in, which matters
// for file names in other encodings.
std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            char code[8];
            std::snprintf(code, sizeof code, "\\u%04x", c);
            out += code;
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
    } else if (const std::size_t n = utf8_length(text, i); n != 0) {
      out.append(text.substr(i, n));
      i += n;
    } else {
      // Replaces one byte and tries again at the next, so a three-byte character cut after two
      // bytes gives two replacement characters.
      out += "\\ufffd";
      ++i;
    }
  }
  return out + "\"";
}

// One JSON object without a line break, as json_string escapes those in paths. Absent values are
// written as null so that the keys stay the same; variants is the exception and is left out when
// empty.
std::string report_line(const compressor::FileReport& file) {
  const char* status = file.status == compressor::FileReport::Status::compressed ? "compressed"
                       : file.status == compressor::FileReport::Status::failed   ? "failed"
                                                                                  : "skipped";
  const bool compressed = file.status == compressor::FileReport::Status::compressed;
  std::string line = "{\"input\":" + json_string(file.input.str());
  line += ",\"output\":" + (file.output ? json_string(file.output->str()) : std::string("null"));
  line += ",\"status\":\"" + std::string(status) + "\"";
  line += ",\"bytes_in\":" + std::to_string(file.bytes_in);
  line += ",\"bytes_out\":" + (compressed ? std::to_string(file.bytes_out) : std::string("null"));
  line += ",\"quality\":" + (file.quality ? std::to_string(*file.quality) : std::string("null"));
  // JSON has no notation for NaN or infinity, so such a score becomes null.
  line += ",\"score\":" + (file.score && std::isfinite(*file.score) ? fixed(*file.score, "%.4f") : std::string("null"));
  line += ",\"milliseconds\":" + fixed(file.milliseconds, "%.1f");
  if (!file.variants.empty()) {
    line += ",\"variants\":[";
    for (std::size_t i = 0; i < file.variants.size(); ++i) {
      const compressor::VariantReport& v = file.variants[i];
      line += std::string(i == 0 ? "" : ",") + "{\"path\":" + json_string(v.path.str()) + ",\"format\":\"" + v.format +
              "\",\"width\":" + std::to_string(v.width) + ",\"height\":" + std::to_string(v.height) +
              ",\"bytes\":" + std::to_string(v.bytes) +
              ",\"quality\":" + (v.quality ? std::to_string(*v.quality) : std::string("null")) +
              ",\"score\":" + (v.score && std::isfinite(*v.score) ? fixed(*v.score, "%.4f") : std::string("null")) +
              ",\"up_to_date\":" + (v.up_to_date ? "true" : "false") + "}";
    }
    line += "]";
  }
  line += "}";
  return line;
}

// Readable counterpart of report_line, for example "a.png -> b.png: 900 -> 400 bytes, quality 80".
// Quality, score and notes are added whatever the status, and the text ends without a newline.
std::string file_line(const compressor::FileReport& file) {
  std::string line = file.input.str();
  switch (file.status) {
    case compressor::FileReport::Status::compressed:
      line += " -> " + (file.output ? file.output->str() : std::string("?")) + ": " + std::to_string(file.bytes_in) +
              " -> " + std::to_string(file.bytes_out) + " bytes";
      if (!file.encoding.empty()) line += ", " + file.encoding;
      break;
    case compressor::FileReport::Status::skipped: line += ": skipped"; break;
    case compressor::FileReport::Status::failed: line += ": failed"; break;
  }
  if (file.quality) line += ", quality " + std::to_string(*file.quality);
  if (file.score) line += ", score " + fixed(*file.score, "%.2f");
  for (const std::string& note : file.notes) line += "; " + note;
  // Variants: a line each, under their input's.
  for (const compressor::VariantReport& v : file.variants) {
    line += "\n  " + v.path.str() + ": " + std::to_string(v.width) + "x" + std::to_string(v.height) + " " + v.format +
            ", " + std::to_string(v.bytes) + " bytes";
    if (v.quality) line += ", quality " + std::to_string(*v.quality);
    if (v.score) line += ", score " + fixed(*v.score, "%.2f");
    if (v.up_to_date) line += ", up to date";
  }
  return line;
}

namespace {

// Names must be lower case, since format_named lowers its input before comparing. A new entry also
// needs adding to the messages in parse_format and parse_format_list, which spell the names out.
constexpr std::pair<std::string_view, compressor::ImageFormat> kFormatNames[] = {
    {"jpeg", compressor::ImageFormat::jpeg}, {"png", compressor::ImageFormat::png},
    {"webp", compressor::ImageFormat::webp}, {"avif", compressor::ImageFormat::avif},
    {"jxl", compressor::ImageFormat::jxl},   {"auto", compressor::ImageFormat::automatic}};

// In any case: "AVIF" and "Webp" are meant as "avif" and "webp".
std::optional<compressor::ImageFormat> format_named(std::string_view name, bool automatic_too) {
  std::string lower(name);
  // Changes A to Z only and leaves other bytes alone, independent of the locale.
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  for (const auto& [text, format] : kFormatNames) {
    if (text == lower && (automatic_too || format != compressor::ImageFormat::automatic)) return format;
  }
  return std::nullopt;
}

}  // namespace

compressor::ImageFormat parse_format(const std::string& text) {
  if (const auto format = format_named(text, true)) return *format;
  throw GoalRejected("--format: \"" + text + "\" is not one of jpeg, png, webp, avif, jxl, auto");
}

// Keeps the order of first mention and drops repeats: "webp,AVIF,webp" gives webp, avif. "auto" is
// refused here, and the result has at least one entry, because an empty name is rejected too.
std::vector<compressor::ImageFormat> parse_format_list(const std::string& text) {
  std::vector<compressor::ImageFormat> formats;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t comma = text.find(',', pos);
    const std::string name = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    const auto format = format_named(name, false);
    if (!format) throw GoalRejected("--formats: \"" + name + "\" is not one of jpeg, png, webp, avif, jxl");
    if (std::find(formats.begin(), formats.end(), *format) == formats.end()) formats.push_back(*format);
    if (comma == std::string::npos) break;
    // After a trailing comma pos equals the text's length, which substr allows; the empty name it
    // returns is then rejected.
    pos = comma + 1;
  }
  return formats;
}

compressor::JpegEncoder parse_jpeg_encoder(const std::string& text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (lower == "mozjpeg") return compressor::JpegEncoder::mozjpeg;
  if (lower == "jpegli") return compressor::JpegEncoder::jpegli;
  throw GoalRejected("--jpeg-encoder: \"" + text + "\" is not one of mozjpeg, jpegli");
}

int parse_effort(const std::string& text) {
  // Exactly one digit, so "05" and "+3" are refused; '4' - '0' gives 4.
  if (text.size() == 1 && text[0] >= '1' && text[0] <= '5') return text[0] - '0';
  throw GoalRejected("--effort: \"" + text + "\" is not a whole number from 1 to 5");
}

// True as soon as one real subdirectory is found. Errors are not thrown: a path that is missing,
// unreadable or not a directory gives false.
bool has_subdirectory(const std::string& path) {
  std::error_code error;
  if (!std::filesystem::is_directory(path, error)) return false;
  for (std::filesystem::directory_iterator it(path, error), end; !error && it != end; it.increment(error)) {
    // is_directory follows symbolic links, so the second test is what keeps a link to a directory
    // from counting.
    if (it->is_directory(error) && !it->is_symlink(error)) return true;
  }
  return false;
}

}  // namespace imgslim
