// SPDX-License-Identifier: BSD-3-Clause
#include "QualityInteger.hpp"

#include <utf8proc.h>

#include <cstdio>
#include <limits>

namespace imgslim {
namespace {

// Turns the text of the quality option into one number or a range, or throws Rejected with the
// text's pieces in the message. convert splits the text at each dash, then lets _parse_int read
// the whole text or both pieces; whatever yields no value falls through to the single throw at its
// end. For the message, format_pieces quotes each piece through quote_piece, which decodes it to
// code points and escapes those that would not show. Nothing here keeps state between calls.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_printable(utf8proc_int32_t code) {
  // The plain space has category ZS, which is refused below, so it must be let through first.
  if (code == ' ') return true;
  switch (utf8proc_category(code)) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return false;
    default:
      return true;
  }
}

// Code points of the text; a byte that is not valid UTF-8 stands for itself
// as a lone surrogate U+DC80..U+DCFF, so it is shown and never lost.
std::vector<utf8proc_int32_t> code_points(std::string_view text) {
  std::vector<utf8proc_int32_t> out;
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t pos = 0;
  const auto size = static_cast<utf8proc_ssize_t>(text.size());
  while (pos < size) {
    utf8proc_int32_t code = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(bytes + pos, size - pos, &code);
    if (n > 0) {
      out.push_back(code);
      pos += n;
    } else {
      out.push_back(0xDC00 + bytes[pos]);
      pos += 1;
    }
  }
  return out;
}

void append_utf8(std::string& out, utf8proc_int32_t code) {
  utf8proc_uint8_t buffer[4];
  const utf8proc_ssize_t n = utf8proc_encode_char(code, buffer);
  out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

std::string quote_piece(std::string_view piece) {
  const bool has_single = piece.find('\'') != std::string_view::npos;
  const bool has_double = piece.find('"') != std::string_view::npos;
  // Double quotes are used only when the piece has a single quote and no double one. With both
  // kinds present, single quotes enclose it and the inner single ones get a backslash.
  const char quote = has_single && !has_double ? '"' : '\'';
  std::string out(1, quote);
  for (const utf8proc_int32_t code : code_points(piece)) {
    if (code == quote || code == '\\') {
      out += '\\';
      out += static_cast<char>(code);
    } else if (code == '\t') {
      out += "\\t";
    } else if (code == '\n') {
      out += "\\n";
    } else if (code == '\r') {
      out += "\\r";
    } else if (code < 0x20 || code == 0x7f || !is_printable(code)) {
      char escape[16];
      if (code <= 0xff) {
        std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned>(code));
      } else if (code <= 0xffff) {
        std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(code));
      } else {
        std::snprintf(escape, sizeof escape, "\\U%08x", static_cast<unsigned>(code));
      }
      out += escape;
    } else {
      append_utf8(out, code);
    }
  }
  out += quote;
  return out;
}

std::vector<std::string> split_at_dash(std::string_view text) {
  std::vector<std::string> pieces;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t dash = text.find('-', pos);
    // Empty pieces are kept: "-5" gives "" and "5", and an empty text gives one empty piece, so
    // the list has at least one entry.
    pieces.emplace_back(text.substr(pos, dash == std::string_view::npos ? std::string_view::npos : dash - pos));
    if (dash == std::string_view::npos) return pieces;
    pos = dash + 1;
  }
}

}  // namespace

std::optional<int> _parse_int(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && is_space(text[begin])) ++begin;
  while (end > begin && is_space(text[end - 1])) --end;
  std::string_view body = text.substr(begin, end - begin);

  bool negative = false;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  // A digit at both ends also guarantees that an underscore met in the loop has a neighbour on
  // each side, so body[i - 1] and body[i + 1] stay in range. A second sign, as in "+-5", fails
  // here.
  if (body.empty() || !is_digit(body.front()) || !is_digit(body.back())) return std::nullopt;

  // Accumulate with the sign applied, so INT_MIN fits and anything wider is absent.
  long long value = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (c == '_') {
      if (!is_digit(body[i + 1]) || !is_digit(body[i - 1])) return std::nullopt;
      continue;
    }
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + (c - '0');
    // The bound is one above the largest int so that "-2147483648" gets through; the same digits
    // without the minus are refused after the loop. Checking at each digit keeps value far from
    // overflowing long long.
    if (value > static_cast<long long>(std::numeric_limits<int>::max()) + 1) return std::nullopt;
  }
  if (negative) value = -value;
  if (value > std::numeric_limits<int>::max() || value < std::numeric_limits<int>::min()) return std::nullopt;
  return static_cast<int>(value);
}

std::string QualityInteger::format_pieces(const std::vector<std::string>& pieces) {
  std::string out = "[";
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += ", ";
    out += quote_piece(pieces[i]);
  }
  return out + "]";
}

compressor::Quality QualityInteger::convert(std::string_view text) {
  bool all_digits = !text.empty();
  for (const char c : text) all_digits = all_digits && is_digit(c);
  const std::vector<std::string> pieces = split_at_dash(text);
  // A lone number must be digits only, so " 90" and "+90" are refused, while the ends of a range
  // may have the spaces and signs _parse_int accepts: " 80 - 90 " is 80 to 90.
  if (all_digits) {
    if (const auto value = _parse_int(text)) return *value;
  } else if (pieces.size() == 2) {
    const auto low = _parse_int(pieces[0]);
    const auto high = _parse_int(pieces[1]);
    // Both ends must be above 0 and in order; equal ends such as "80-80" pass. "80--90" never gets
    // here, as it splits into three pieces.
    if (low && high && *low > 0 && *high > 0 && *low <= *high) {
      return compressor::QualityRange{*low, *high};
    }
  }
  throw Rejected("\"" + format_pieces(pieces) + "\": The parameter does not conform to the format like 80-90 or 90");
}

}  // namespace imgslim
