// SPDX-License-Identifier: BSD-3-Clause
#pragma once

// What this build of the library is made of, for a program's --version.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace compressor {

// The library's own version, "MAJOR.MINOR.PATCH".
std::string_view library_version();

struct Component {
  std::string_view name;
  std::string_view version;
};
// The codec libraries this build was compiled with, in a fixed order:
// mozjpeg (linked in statically), libspng, libwebp, lcms2.
std::vector<Component> built_with();

// The first line that `program --version` writes to standard output. The
// program runs without a shell, its standard input and error on /dev/null.
// Nothing when it cannot be started, exits unsuccessfully, prints nothing, or
// is still running after a few seconds (it is then killed).
std::optional<std::string> tool_version(const std::string& program);

}  // namespace compressor
