// SPDX-License-Identifier: BSD-3-Clause
#include "About.hpp"

#include <compressor/ImageCompressor.hpp>
#include <compressor/Version.hpp>

namespace imgslim {

// Builds the text from the library's version, its list of components and a lookup of pngquant made
// at the time of the call. A pngquant whose version can't be read is still listed with its path.
// The last line has no newline.
std::string version_text() {
  std::string text = "imgslim " + std::string(compressor::library_version()) + "\n";
  for (const compressor::Component& c : compressor::built_with()) {
    text += std::string(c.name) + " " + std::string(c.version) + "\n";
  }
  if (const std::optional<std::string> tool = compressor::find_pngquant_cmd()) {
    const std::optional<std::string> version = compressor::tool_version(*tool);
    text += "pngquant " + version.value_or("(version unknown)") + " at " + *tool;
  } else {
    text += "pngquant not found (looked on PATH, beside imgslim and in its ext folder)";
  }
  return text;
}

}  // namespace imgslim
