#include "Process.hpp"

#include "FileSystem.hpp"
#include "Interrupt.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

extern char** environ;

namespace compressor {
namespace {

// Owns a started child: it is always waited for, also when the caller unwinds.
class Child {
 public:
  Child(pid_t pid, ChildEntry& entry) : pid_(pid), entry_(entry) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) wait();
  }
  int wait() {
    // Waited for without reaping first: the pid leaves the table of running
    // children before it can be given to another process.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    entry_.finished();
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_;
  ChildEntry& entry_;
};

// The child starts with no blocked signals and the signals that stop a
// program at their default action, whatever the calling thread blocked or
// the program ignores: a pngquant that cannot be stopped by them would
// outlive a stop. Others stay as inherited: an ignored SIGXFSZ, say, asks
// for a write error instead of a death at the file-size limit.
class SpawnAttributes {
 public:
  SpawnAttributes() {
    ::posix_spawnattr_init(&attr_);
    sigset_t none;
    sigset_t stopping;
    ::sigemptyset(&none);
    ::sigemptyset(&stopping);
    for (const int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE}) ::sigaddset(&stopping, signal);
    ::posix_spawnattr_setsigmask(&attr_, &none);
    ::posix_spawnattr_setsigdefault(&attr_, &stopping);
    ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attr_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_{};
};

}  // namespace

std::optional<int> run_program(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  throw_if_interrupted();
  const SpawnAttributes attributes;
  ChildEntry entry;
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, args[0], nullptr, attributes.get(), args.data(), environ);
  if (rc == ENOENT) return std::nullopt;
  if (rc != 0) throw_os_error(rc, Path(argv[0]), "cannot start");
  entry.started(pid);
  Child child(pid, entry);
  return child.wait();
}

}  // namespace compressor
