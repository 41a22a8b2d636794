
#include "Pngquant.hpp"

#include "Interrupt.hpp"
#include "Job.hpp"
#include "Process.hpp"

#include <compressor/ImageCompressor.hpp>
#include <compressor/Interrupt.hpp>

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>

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
std::optional<std::string> search_path(const std::string& name) {
  const std::string path = path_variable().value_or("/bin:/usr/bin");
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

std::optional<std::string> find_pngquant_cmd() {
  if (auto found = search_path(kToolName)) return found;
  // Only Windows would add ".exe"; this build runs on POSIX systems.
  const std::string name = kToolName;
  if (const auto dir = own_directory()) {
    for (const Path& candidate : {dir->join(name), dir->join("ext").join(name)}) {
      if (exists_quietly(candidate)) return candidate.str();
    }
  }
  return std::nullopt;
}

std::optional<int> run_pngquant(const std::vector<std::string>& argv, const Path& out) {
  // pngquant writes out + ".tmp" and renames it; a kill leaves it behind.
  const Path partial(out.str() + ".tmp");
  const bool had_out = exists_quietly(out);
  const bool had_partial = exists_quietly(partial);
  const std::optional<int> status = run_program(argv);
  // Killed, by a stop or otherwise, it leaves its partial file.
  if (status && WIFSIGNALED(*status) && !had_partial) ::unlink(partial.str().c_str());
  if (interrupt_signal() != 0) {
    if (!had_partial) ::unlink(partial.str().c_str());
    if (!had_out) ::unlink(out.str().c_str());
    throw_if_interrupted();
  }
  return status;
}

}  // namespace compressor
