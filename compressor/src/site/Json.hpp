// SPDX-License-Identifier: BSD-3-Clause
#pragma once

// The little JSON the site files need: string literals that keep any bytes
// (a path need not be UTF-8), numbers that read back exactly, and a reader
// into a plain tree.
//
// Bytes that are not well-formed UTF-8 are written as the escapes
// \udc80-\udcff, one per byte (lone low surrogates, which no UTF-8 text
// holds), and read back as those bytes; a path survives the round trip.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace compressor::site {

// The literal, quotes included: ", \ and control characters escaped.
std::string json_quote(std::string_view bytes);
// The shortest text that reads back as `value`; null when not finite.
std::string json_number(double value);

struct JsonMember;

struct JsonValue {
  enum class Type { null, boolean, number, string, array, object };
  Type type = Type::null;
  bool boolean = false;
  double number = 0;
  // A string's bytes; a number's text as written.
  std::string text;
  std::vector<JsonValue> items;
  // In document order; a repeated key keeps its last value in find().
  std::vector<JsonMember> members;

  const JsonValue* find(std::string_view key) const;
  // A whole number from 0 to `max` written without fraction or exponent.
  std::optional<std::uint64_t> whole(std::uint64_t max) const;
};

struct JsonMember {
  std::string key;
  JsonValue value;
};

// What the reader refuses; what() says where ("line 3, column 7: ...").
class JsonError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One value, with only white space around it; nesting deeper than 64 is refused.
JsonValue parse_json(std::string_view text);

}  // namespace compressor::site
