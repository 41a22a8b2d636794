// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace compressor {

struct ProgramOptions {
  // Standard output and error into the result (at most `keep` bytes of each);
  // a stream not captured is inherited. Standard input is /dev/null when
  // anything is captured, else inherited.
  bool capture_output = false;
  bool capture_errors = false;
  std::size_t keep = 64 * 1024;
  // Killed (SIGKILL) once this has passed.
  std::optional<std::chrono::milliseconds> deadline;
  // "NAME=value" entries added to the child's environment where the
  // caller's has no NAME; the caller's own setting wins.
  std::vector<std::string> default_environment;
};

struct ProgramResult {
  int status = 0;  // as waitpid gives it
  bool timed_out = false;
  std::string output;
  std::string errors;
};

// Runs argv[0] with argv, no shell, and waits for it. Returns nothing when the
// program does not exist; any other start failure is thrown as
// std::system_error. Reading ends when the child exits, also when a child of
// its own still holds the pipes. Nothing starts once a stop was requested
// (Interrupted is thrown); a stop request while the child runs ends it, and
// the caller checks interrupt_signal() afterwards.
std::optional<ProgramResult> run_program(const std::vector<std::string>& argv, const ProgramOptions& options = {});

// "exit status N" or "killed by SIGNAME".
std::string describe_status(int status);

}  // namespace compressor
