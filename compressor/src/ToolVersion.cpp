// SPDX-License-Identifier: BSD-3-Clause
#include <compressor/Version.hpp>

#include "platform/Process.hpp"

#include <sys/wait.h>

#include <chrono>
#include <system_error>

namespace compressor {

std::optional<std::string> tool_version(const std::string& program) {
  // A broken tool must not hang a diagnostic command; a version is one short
  // line, and the rest of a chatty tool's output is dropped.
  std::optional<ProgramResult> run;
  try {
    run = run_program({program, "--version"}, {.capture_output = true,
                                                .capture_errors = true,
                                                .keep = 4096,
                                                .deadline = std::chrono::seconds(5),
                                                .default_environment = {}});
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  if (!run || run->timed_out || !WIFEXITED(run->status) || WEXITSTATUS(run->status) != 0) return std::nullopt;
  const std::string line = run->output.substr(0, run->output.find('\n'));
  const auto first = line.find_first_not_of(" \t\r");
  if (first == std::string::npos) return std::nullopt;
  return line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
}

}  // namespace compressor
