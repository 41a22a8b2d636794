// SPDX-License-Identifier: BSD-3-Clause
#include "site/Json.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace compressor::site {
namespace {

// Length of the well-formed UTF-8 sequence at s[i], or 0.
std::size_t utf8_length(std::string_view s, std::size_t i) {
  // Unsigned, because plain char may be signed and bytes from 0x80 up would then compare as
  // negative.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  std::size_t n = 0;
  // The range allowed for the second byte only; four lead bytes narrow it below, and later bytes
  // take the full 0x80 to 0xBF.
  unsigned lo = 0x80, hi = 0xBF;
  if (c < 0x80) return 1;
  // 0xC0 and 0xC1 are left out: they could only begin an overlong form of an ASCII character.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    // A smaller second byte would spell a code below 0x800, which has a two-byte form.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    // The same for codes below 0x10000; the limit after 0xF4 stops at U+10FFFF.
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // The length is tested first, so a sequence cut off by the end of the text is refused without
  // reading past it.
  if (i + n > s.size() || byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return n;
}

// Picks the shortest form: 0x20AC goes to the three-byte branch and becomes E2 82 AC. Surrogates
// are not checked here; string() has combined, converted or refused them before the call.
void append_utf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// Recursive descent over one cursor, pos_: each parsing step leaves it just past what it consumed,
// and the first failure throws, so no partial tree gets out. Only a view of the text is held, so
// the text must outlive the reader.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  JsonValue document() {
    JsonValue value = parse(0);
    space();
    if (pos_ != text_.size()) fail("text after the value");
    return value;
  }

 private:
  // Line and column are counted from the start only when something fails, which spares the parsing
  // steps from tracking them. Columns count bytes, so a two-byte character advances the column by
  // two.
  [[noreturn]] void fail(const std::string& what) const {
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < pos_ && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    throw JsonError("line " + std::to_string(line) + ", column " + std::to_string(column) + ": " + what);
  }

  void space() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }

  // White space is skipped even when the answer is false, so a caller that tries another character
  // next starts at a token.
  bool take(char c) {
    space();
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  void expect(char c, const char* what) {
    if (!take(c)) fail(std::string("expected ") + what);
  }

  // substr clips at the end of the text, so a cut-off "tru" simply does not match.
  bool word(std::string_view w) {
    if (text_.substr(pos_, w.size()) != w) return false;
    pos_ += w.size();
    return true;
  }

  JsonValue parse(int depth) {
    // The outermost value has depth 0. The limit bounds the recursion, and with it the stack that
    // hostile or broken nesting could use.
    if (depth > 64) fail("nested too deeply");
    space();
    if (pos_ >= text_.size()) fail("unexpected end of the text");
    JsonValue value;
    const char c = text_[pos_];
    if (c == '{') {
      ++pos_;
      value.type = JsonValue::Type::object;
      // The empty object is settled before the loop, because the loop demands a key after '{' and
      // after each comma; that is also what refuses a trailing comma.
      if (take('}')) return value;
      do {
        space();
        if (pos_ >= text_.size() || text_[pos_] != '"') fail("expected a key in quotes");
        std::string key = string();
        expect(':', "':' after the key");
        // Repeated keys are all stored; find() chooses among them.
        value.members.push_back(JsonMember{std::move(key), parse(depth + 1)});
      } while (take(','));
      expect('}', "',' or '}'");
    } else if (c == '[') {
      ++pos_;
      value.type = JsonValue::Type::array;
      if (take(']')) return value;
      do {
        // After a trailing comma this call meets ']' and fails with "expected a value".
        value.items.push_back(parse(depth + 1));
      } while (take(','));
      expect(']', "',' or ']'");
    } else if (c == '"') {
      value.type = JsonValue::Type::string;
      value.text = string();
    } else if (word("true")) {
      value.type = JsonValue::Type::boolean;
      value.boolean = true;
    } else if (word("false")) {
      value.type = JsonValue::Type::boolean;
    } else if (word("null")) {
      value.type = JsonValue::Type::null;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      number(value);
    } else {
      fail("expected a value");
    }
    return value;
  }

  // Checks the JSON grammar by hand before converting, since from_chars would also take forms such
  // as "01" or "1.". The caller guarantees a '-' or a digit at pos_.
  void number(JsonValue& value) {
    const std::size_t start = pos_;
    const auto digits = [&] {
      const std::size_t from = pos_;
      while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
      return pos_ - from;
    };
    if (text_[pos_] == '-') ++pos_;
    const std::size_t whole_start = pos_;
    if (digits() == 0) fail("expected a digit");
    // "0", "-0" and "0.5" pass; "007" has three whole digits starting with 0 and fails.
    if (pos_ - whole_start > 1 && text_[whole_start] == '0') fail("a number cannot start with 0");
    if (pos_ < text_.size() && text_[pos_] == '.') {
      ++pos_;
      if (digits() == 0) fail("expected a digit after '.'");
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (digits() == 0) fail("expected a digit in the exponent");
    }
    value.type = JsonValue::Type::number;
    // The text is kept beside the double so that whole() can read large integers without rounding.
    value.text = std::string(text_.substr(start, pos_ - start));
    std::from_chars(value.text.data(), value.text.data() + value.text.size(), value.number);
  }

  unsigned hex4() {
    if (pos_ + 4 > text_.size()) fail("expected four hex digits");
    unsigned code = 0;
    const auto [ptr, ec] = std::from_chars(text_.data() + pos_, text_.data() + pos_ + 4, code, 16);
    // from_chars stops quietly at the first character that is not a hex digit: "12g4" gives no
    // error but ends after two, which only the pointer shows.
    if (ec != std::errc() || ptr != text_.data() + pos_ + 4) fail("expected four hex digits");
    pos_ += 4;
    return code;
  }

  // Must be called with pos_ on the opening quote, which is skipped unchecked. Returns the decoded
  // bytes with pos_ past the closing quote.
  std::string string() {
    ++pos_;  // the opening quote
    std::string out;
    for (;;) {
      if (pos_ >= text_.size()) fail("unterminated string");
      const unsigned char c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c < 0x20) fail("control character in a string");
      if (c != '\\') {
        // Whole sequences are copied at once, so raw bytes that are not UTF-8 are refused here;
        // they can enter only as escapes.
        const std::size_t n = utf8_length(text_, pos_);
        if (n == 0) fail("not UTF-8");
        out.append(text_.substr(pos_, n));
        pos_ += n;
        continue;
      }
      ++pos_;
      if (pos_ >= text_.size()) fail("unterminated string");
      const char e = text_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          std::uint32_t code = hex4();
          if (code >= 0xD800 && code <= 0xDBFF) {
            if (text_.substr(pos_, 2) != "\\u") fail("a high surrogate without its low one");
            pos_ += 2;
            const unsigned low = hex4();
            if (low < 0xDC00 || low > 0xDFFF) fail("a high surrogate without its low one");
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          } else if (code >= 0xDC80 && code <= 0xDCFF) {
            out += static_cast<char>(code - 0xDC00);  // a byte that was not UTF-8
            break;
          } else if (code >= 0xDC00 && code <= 0xDFFF) {
            fail("a low surrogate on its own");
          }
          append_utf8(out, code);
          break;
        }
        default: fail("unknown escape");
      }
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::string json_quote(std::string_view bytes) {
  std::string out = "\"";
  for (std::size_t i = 0; i < bytes.size();) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    const std::size_t n = utf8_length(bytes, i);
    char code[8];
    if (n == 0) {
      std::snprintf(code, sizeof code, "\\u%04x", 0xDC00u + c);
      out += code;
      ++i;
      continue;
    }
    if (n > 1) {
      out.append(bytes.substr(i, n));
      i += n;
      continue;
    }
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
          std::snprintf(code, sizeof code, "\\u%04x", c);
          out += code;
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  return out + "\"";
}

// to_chars without a precision gives the shortest exact form and writes no terminating zero, so
// the end comes from result.ptr.
std::string json_number(double value) {
  if (!std::isfinite(value)) return "null";
  char text[64];
  const auto result = std::to_chars(text, text + sizeof text, value);
  return std::string(text, result.ptr);
}

// Searches from the back so that the last of several equal keys wins. The pointer leads into this
// value's members and holds only while they are unchanged.
const JsonValue* JsonValue::find(std::string_view key) const {
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

// Parses the text rather than using the double, which would turn 9007199254740993 into
// 9007199254740992. Parsing stops at a '.' or an 'e', so "1.0" and "1e3" fail the end test; "-0"
// is refused for its sign.
std::optional<std::uint64_t> JsonValue::whole(std::uint64_t max) const {
  if (type != Type::number || text.empty() || text.front() == '-') return std::nullopt;
  std::uint64_t value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

JsonValue parse_json(std::string_view text) { return Reader(text).document(); }

}  // namespace compressor::site
