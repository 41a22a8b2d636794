// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <CLI/CLI.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace imgslim {

// When parsing failed: the message for the first argument that starts with
// "-" but names no option of `app` (values of options and everything after
// "--" aside). A word close to an option's name ("--fromat") is taken for a
// typing slip and gets that option; anything else, or one that looks like a
// path (it has a "/" or ".", or exists), most likely is a path that starts
// with "-". Nothing when there is no such argument.
std::optional<std::string> unknown_argument_message(const CLI::App& app, int argc, const char* const* argv);

// The long option of `app` nearest to `word` (given without its dashes),
// "--" included, when one is near enough to be meant: a few letters wrong,
// missing, extra or swapped, or `word` the start of that one option alone.
std::optional<std::string> nearest_option(const CLI::App& app, std::string_view word);

// What --help shows after the options.
extern const char* const kHelpExamples;

}  // namespace imgslim
