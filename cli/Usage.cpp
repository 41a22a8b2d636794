// SPDX-License-Identifier: BSD-3-Clause
#include "Usage.hpp"

#include <unistd.h>

#include <algorithm>
#include <limits>
#include <vector>

namespace imgslim {
namespace {

// Edits (a letter changed, added, dropped, or two neighbours swapped) that
// turn a into b.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  // d[i][j] is the number of edits between the first i letters of a and the first j of b. Against
  // an empty text that is the length of the other, which fills the first row and column.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
      // Two neighbouring letters in swapped order cost one edit instead of two changes: "foramt"
      // is 1 away from "format".
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

bool looks_like_a_path(const std::string& arg) {
  // A slash, a dot or an existing file of that name makes the argument count as a path, for which
  // no option is suggested.
  return arg.find_first_of("/.") != std::string::npos || ::access(arg.c_str(), F_OK) == 0;
}

}  // namespace

const char* const kHelpExamples =
    "Examples:\n"
    "  imgslim photos -o out -f                   every PNG and JPEG of photos into out, same names\n"
    "  imgslim photo.jpg --format webp            a WebP beside it (photo_<uuid>_compressed.webp)\n"
    "  imgslim -r photos --format avif --target 70 -o out -f\n"
    "                                             AVIF at the lowest quality that scores 70\n"
    "  imgslim photos --long-edge 2048 --format webp -q 75 -o site -f\n"
    "                                             WebP at most 2048 pixels on the long side, for a site\n"
    "  imgslim photos -v --max-size 300k -o out   each file at most 300 KiB, a line per file\n"
    "  imgslim -r photos --widths 480,960,1600 --formats avif,webp,jpeg -o site --manifest site/images.json\n"
    "                                             every width in every format, and a record a rerun skips by\n"
    "See man imgslim for every option, the exit statuses and the names of results.";

std::optional<std::string> nearest_option(const CLI::App& app, std::string_view word) {
  if (word.size() < 3) return std::nullopt;
  std::optional<std::string> best;
  std::size_t best_distance = std::numeric_limits<std::size_t>::max();
  std::size_t starting_with = 0;
  std::string started;
  for (const CLI::Option* option : app.get_options()) {
    for (const std::string& name : option->get_lnames()) {
      if (name.starts_with(word)) {
        ++starting_with;
        started = name;
      }
      const std::size_t distance = edit_distance(word, name);
      // With equal distances the name met first stays, so the order of the app's options settles
      // ties.
      if (distance < best_distance) {
        best_distance = distance;
        best = name;
      }
    }
  }
  // A beginning shared by exactly one long name wins over the edit count. "targ" is two edits from
  // "target", too many for four letters, yet finds it if no other name starts that way.
  if (starting_with == 1) return "--" + started;
  // Words of three or four letters may differ by one edit, longer ones by two.
  const std::size_t most = word.size() <= 4 ? 1 : 2;
  if (best && best_distance <= most) return "--" + *best;
  return std::nullopt;
}

// Walks the arguments as the shell passed them and describes the first option the app does not
// know; absent when there is none.
std::optional<std::string> unknown_argument_message(const CLI::App& app, int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") break;
    // Paths are passed by, and so is a lone "-", which is too short to name an option.
    if (arg.size() < 2 || arg[0] != '-') continue;
    const bool is_long = arg[1] == '-';
    // "--name=value" and "-xVALUE" carry their value; a bare name may take the next argument.
    const std::size_t name_end = is_long ? arg.find('=') : 2;
    const CLI::Option* option = app.get_option_no_throw(std::string(arg.substr(0, name_end)));
    if (option == nullptr) {
      const std::string text(arg);
      if (!looks_like_a_path(text)) {
        // The value after "=" is cut off, so "--targt=70" is looked up as "targt". After a single
        // dash everything is taken, so "-widths" can still lead to "--widths".
        const std::string_view name = arg.substr(is_long ? 2 : 1, is_long ? name_end - 2 : std::string_view::npos);
        if (const std::optional<std::string> meant = nearest_option(app, name)) {
          return "\"" + text + "\": not an option; did you mean " + *meant + "?";
        }
      }
      return "\"" + text + "\": not an option; a path starting with \"-\" needs \"--\" or \"./\" before it (-- " +
             text + " or ./" + text + ")";
    }
    const bool value_attached = is_long ? name_end != std::string_view::npos : arg.size() > 2;
    // The next argument is this option's value and must be skipped, or a value starting with a
    // dash would be reported as an unknown option.
    if (option->get_expected_min() > 0 && !value_attached) ++i;
  }
  return std::nullopt;
}

}  // namespace imgslim
