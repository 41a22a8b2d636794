// SPDX-License-Identifier: BSD-3-Clause
#include "Usage.hpp"

#include <string_view>

namespace imgslim {

std::optional<std::string> dash_path_message(const CLI::App& app, int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") break;
    if (arg.size() < 2 || arg[0] != '-') continue;
    const bool is_long = arg[1] == '-';
    // "--name=value" and "-xVALUE" carry their value; a bare name may take the next argument.
    const std::size_t name_end = is_long ? arg.find('=') : 2;
    const CLI::Option* option = app.get_option_no_throw(std::string(arg.substr(0, name_end)));
    if (option == nullptr) {
      const std::string text(arg);
      return "\"" + text + "\": not an option; a path starting with \"-\" needs \"--\" or \"./\" before it (-- " +
             text + " or ./" + text + ")";
    }
    const bool value_attached = is_long ? name_end != std::string_view::npos : arg.size() > 2;
    if (option->get_expected_min() > 0 && !value_attached) ++i;
  }
  return std::nullopt;
}

}  // namespace imgslim
