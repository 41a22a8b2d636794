#pragma once

#include <optional>
#include <string>
#include <vector>

namespace compressor {

// Runs argv[0] with argv, no shell, standard streams inherited, and waits for
// it. Returns the wait status, or nothing when the program does not exist;
// any other start failure is thrown as std::system_error.
std::optional<int> run_program(const std::vector<std::string>& argv);

}  // namespace compressor
