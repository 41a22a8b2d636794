// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <CLI/CLI.hpp>

#include <optional>
#include <string>

namespace imgslim {

// When parsing failed: the message for the first argument that starts with
// "-" but names no option of `app` (values of options and everything after
// "--" aside), which is most likely a path that starts with "-". Nothing when
// there is no such argument.
std::optional<std::string> dash_path_message(const CLI::App& app, int argc, const char* const* argv);

}  // namespace imgslim
