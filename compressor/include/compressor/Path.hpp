// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace compressor {

// A file-system path held in normalised text form: repeated separators
// collapse, "." components and trailing separators go, ".." stays (unlike
// std::filesystem::path::lexically_normal, which would fold it away).
class Path {
 public:
  Path() : text_(".") {}
  Path(std::string_view text);  // NOLINT(google-explicit-constructor): paths come from text
  Path(const std::string& text) : Path(std::string_view(text)) {}
  Path(const char* text) : Path(std::string_view(text)) {}
  Path(const std::filesystem::path& path) : Path(std::string_view(path.native())) {}

  const std::string& str() const { return text_; }
  std::filesystem::path fs() const { return std::filesystem::path(text_); }
  bool is_absolute() const { return !text_.empty() && text_.front() == '/'; }

  // Last component; empty for "." and "/".
  std::string name() const;
  // From the last dot of the name on, unless that dot is its first or last character.
  std::string suffix() const;
  std::string stem() const;
  // The path without its last component; "." for a bare name.
  Path parent() const;
  Path join(std::string_view component) const;

  bool operator==(const Path&) const = default;

 private:
  std::string text_;
};

// ASCII lower case, for suffix comparisons.
std::string to_lower(std::string_view text);

}  // namespace compressor
