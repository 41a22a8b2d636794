// SPDX-License-Identifier: BSD-3-Clause

#include "png/Pngquant.hpp"

#include "platform/Interrupt.hpp"
#include "platform/Environment.hpp"
#include "platform/FileSystem.hpp"
#include "platform/Process.hpp"

#include <compressor/ImageCompressor.hpp>
#include <compressor/Interrupt.hpp>

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <system_error>

namespace compressor {
namespace {

constexpr const char* kToolName = "pngquant";

// A search never fails: an entry that cannot be looked at is not a match.
bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::access(path.c_str(), X_OK) == 0 && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool exists_quietly(const Path& path) {
  struct stat st {};
  return ::stat(path.str().c_str(), &st) == 0;
}

// The way a shell finds a command: each PATH entry in turn, an empty one
// meaning the current directory.
std::optional<std::string> search_path(const std::string& name, const RunEnvironment* run) {
  const std::string path = path_variable(run).value_or("/bin:/usr/bin");
  std::size_t pos = 0;
  for (;;) {
    const std::size_t end = path.find(':', pos);
    std::string dir = path.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + name;
    if (is_executable_file(candidate)) return candidate;
    if (end == std::string::npos) return std::nullopt;
    pos = end + 1;
  }
}

// The directory of the file that holds this code: the shared library when
// the library is loaded as one, else the executable, with links resolved.
std::optional<Path> own_directory() {
  Dl_info info{};
  link_map* map = nullptr;
  std::string file = "/proc/self/exe";
  if (::dladdr1(reinterpret_cast<void*>(&find_pngquant_cmd), &info, reinterpret_cast<void**>(&map),
                RTLD_DL_LINKMAP) != 0 &&
      map != nullptr && map->l_name != nullptr && map->l_name[0] != '\0') {
    file = map->l_name;
  }
  char resolved[PATH_MAX];
  if (::realpath(file.c_str(), resolved) == nullptr) return std::nullopt;
  return Path(resolved).parent();
}

}  // namespace

std::optional<std::string> find_pngquant_cmd() { return find_pngquant(nullptr); }

std::optional<std::string> find_pngquant(const RunEnvironment* run) {
  if (auto found = search_path(kToolName, run)) return found;
  // Only Windows would add ".exe"; this build runs on POSIX systems.
  const std::string name = kToolName;
  if (const auto dir = own_directory()) {
    for (const Path& candidate : {dir->join(name), dir->join("ext").join(name)}) {
      if (exists_quietly(candidate)) return candidate.str();
    }
  }
  return std::nullopt;
}

static ProgramOptions errors_captured() {
  ProgramOptions options;
  options.capture_errors = true;
  // pngquant's OpenMP threads otherwise spin while they wait: on the
  // benchmark's graphics that doubled its CPU time and slowed it under load.
  options.default_environment = {"OMP_WAIT_POLICY=passive"};
  return options;
}

std::optional<PngquantRun> run_pngquant(const std::vector<std::string>& argv, const Path& out) {
  const std::optional<ProgramResult> run = run_program(argv, errors_captured());
  throw_if_interrupted();
  if (!run) return std::nullopt;
  PngquantRun result;
  result.status = describe_status(run->status);
  result.errors = run->errors;
  if (WIFEXITED(run->status) && (WEXITSTATUS(run->status) == 98 || WEXITSTATUS(run->status) == 99)) {
    result.outcome = PngquantRun::Outcome::declined;
  } else if (WIFEXITED(run->status) && WEXITSTATUS(run->status) == 0) {
    try {
      result.png = read_file(out);
      result.outcome = PngquantRun::Outcome::written;
    } catch (const std::system_error&) {
      result.status += ", no output file";
    }
  }
  return result;
}

std::vector<std::string> pngquant_messages(const PngquantRun& run, const Path& staged, const Path& shown) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < run.errors.size()) {
    std::size_t end = run.errors.find('\n', at);
    if (end == std::string::npos) end = run.errors.size();
    std::string line = run.errors.substr(at, end - at);
    at = end + 1;
    for (std::size_t p = line.find(staged.str()); !staged.str().empty() && p != std::string::npos;
         p = line.find(staged.str(), p + shown.str().size())) {
      line.replace(p, staged.str().size(), shown.str());
    }
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    line.erase(0, line.find_first_not_of(' '));
    if (!line.empty()) lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace compressor
