// SPDX-License-Identifier: BSD-3-Clause
#include <compressor/Path.hpp>

#include <vector>

namespace compressor {
namespace {

// Empty and "." parts are dropped while ".." stays: "a//./b/" gives a and b. The views point into
// `text`, which must outlive them.
std::vector<std::string_view> components(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('/', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view part = text.substr(pos, end - pos);
    if (!part.empty() && part != ".") parts.push_back(part);
    pos = end + 1;
  }
  return parts;
}

}  // namespace

// Brings the text to one form: "/a//b/" becomes "/a/b", and "" becomes ".". Only the root ends in
// a slash, which name() and parent() rely on.
Path::Path(std::string_view text) {
  const bool absolute = !text.empty() && text.front() == '/';
  for (std::string_view part : components(text)) {
    if (!text_.empty() || absolute) text_ += '/';
    text_ += part;
  }
  if (text_.empty()) text_ = absolute ? "/" : ".";
}

std::string Path::name() const {
  if (text_ == "." || text_ == "/") return {};
  // Without a slash, rfind gives npos, and npos + 1 wraps to 0: the whole text is the name.
  return text_.substr(text_.rfind('/') + 1);
}

std::string Path::suffix() const {
  const std::string n = name();
  const std::size_t dot = n.rfind('.');
  // A dot at either end of the name starts no suffix: ".profile" and "a." have none, "a.tar.gz"
  // has ".gz".
  if (dot == std::string::npos || dot == 0 || dot + 1 == n.size()) return {};
  return n.substr(dot);
}

std::string Path::stem() const {
  const std::string n = name();
  return n.substr(0, n.size() - suffix().size());
}

Path Path::parent() const {
  if (text_ == "." || text_ == "/") return *this;
  const std::size_t slash = text_.rfind('/');
  if (slash == std::string::npos) return Path(".");
  if (slash == 0) return Path("/");
  return Path(std::string_view(text_).substr(0, slash));
}

// An absolute component replaces this path altogether.
Path Path::join(std::string_view component) const {
  if (!component.empty() && component.front() == '/') return Path(component);
  if (text_ == ".") return Path(component);
  return Path(text_ + "/" + std::string(component));
}

// Changes ASCII letters only, whatever the locale, so UTF-8 bytes pass through.
std::string to_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace compressor
