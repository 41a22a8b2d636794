#pragma once

#include <optional>
#include <string>
#include <vector>

namespace compressor {

// Runs argv[0] with argv, no shell, standard streams inherited, and waits for
// it. Returns the wait status, or nothing when the program does not exist;
// any other start failure is thrown as std::system_error. Nothing starts once
// a stop was requested (Interrupted is thrown); a stop request while the child
// runs ends it, and the caller checks interrupt_signal() afterwards.
std::optional<int> run_program(const std::vector<std::string>& argv);

}  // namespace compressor
