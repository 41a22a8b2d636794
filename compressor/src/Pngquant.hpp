#pragma once

#include <compressor/Path.hpp>

#include <optional>
#include <string>
#include <vector>

namespace compressor {

// Runs pngquant as run_program does, writing to `out`. A pngquant killed by a
// signal leaves no out + ".tmp" (its partial file). When a stop request ended
// it, `out` is removed too unless it was there before, and Interrupted is
// thrown.
std::optional<int> run_pngquant(const std::vector<std::string>& argv, const Path& out);

}  // namespace compressor
