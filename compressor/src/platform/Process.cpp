// SPDX-License-Identifier: BSD-3-Clause
#include "platform/Process.hpp"

#include "platform/FileSystem.hpp"
#include "platform/Interrupt.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

extern char** environ;

namespace compressor {
namespace {

using Clock = std::chrono::steady_clock;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Owns a started child: it is always waited for, also when the caller unwinds.
class Child {
 public:
  Child(pid_t pid, ChildEntry& entry) : pid_(pid), entry_(entry) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) {
      if (!exited()) ::kill(pid_, SIGKILL);
      wait();
    }
  }
  // True once it has ended; it stays unreaped until wait().
  bool exited() const {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
  }
  void kill() const { ::kill(pid_, SIGKILL); }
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

class SpawnActions {
 public:
  SpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
};

struct Capture {
  Fd read_end;
  Fd write_end;
  std::string* into = nullptr;
};

void open_pipe(Capture& capture, std::string* into) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw_os_error(errno, Path("pipe"), "cannot create");
  capture.read_end.reset(ends[0]);
  capture.write_end.reset(ends[1]);
  capture.into = into;
  ::fcntl(capture.read_end.get(), F_SETFL, O_NONBLOCK);
}

// Reads what is there; false once the pipe is closed.
bool drain(Capture& capture, std::size_t keep) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(capture.read_end.get(), buffer, sizeof buffer);
    if (n > 0) {
      const std::size_t room = keep > capture.into->size() ? keep - capture.into->size() : 0;
      capture.into->append(buffer, std::min(room, static_cast<std::size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    capture.read_end.reset();
    return false;
  }
}

}  // namespace

std::string describe_status(int status) {
  if (WIFSIGNALED(status)) {
    const char* abbrev = ::sigabbrev_np(WTERMSIG(status));
    return "killed by " + (abbrev != nullptr ? std::string("SIG") + abbrev : "signal " + std::to_string(WTERMSIG(status)));
  }
  return "exit status " + std::to_string(WEXITSTATUS(status));
}

std::optional<ProgramResult> run_program(const std::vector<std::string>& argv, const ProgramOptions& options) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  ProgramResult result;
  Capture captures[2];
  SpawnActions actions;
  if (options.capture_output || options.capture_errors) {
    ::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  }
  if (options.capture_output) {
    open_pipe(captures[0], &result.output);
    ::posix_spawn_file_actions_adddup2(actions.get(), captures[0].write_end.get(), 1);
  }
  if (options.capture_errors) {
    open_pipe(captures[1], &result.errors);
    ::posix_spawn_file_actions_adddup2(actions.get(), captures[1].write_end.get(), 2);
  }

  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  for (const std::string& entry : options.default_environment) {
    const std::string_view name(entry.data(), entry.find('=') + 1);
    if (std::none_of(env.begin(), env.end(), [&](const char* e) { return std::string_view(e).starts_with(name); })) {
      env.push_back(const_cast<char*>(entry.c_str()));
    }
  }
  env.push_back(nullptr);

  throw_if_interrupted();
  const SpawnAttributes attributes;
  ChildEntry entry;
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, args[0], actions.get(), attributes.get(), args.data(), env.data());
  if (rc == ENOENT) return std::nullopt;
  if (rc != 0) throw_os_error(rc, Path(argv[0]), "cannot start");
  entry.started(pid);
  Child child(pid, entry);
  for (Capture& capture : captures) capture.write_end.reset();

  const auto deadline = options.deadline ? std::optional(Clock::now() + *options.deadline) : std::nullopt;
  for (;;) {
    pollfd fds[2];
    nfds_t n = 0;
    for (const Capture& capture : captures) {
      if (capture.read_end.get() >= 0) fds[n++] = {capture.read_end.get(), POLLIN, 0};
    }
    if (n > 0) {
      // Short waits: the child's end is noticed even while a grandchild
      // keeps the pipes open.
      ::poll(fds, n, 20);
      for (Capture& capture : captures) {
        if (capture.read_end.get() >= 0) drain(capture, options.keep);
      }
    }
    if (child.exited()) {
      for (Capture& capture : captures) {
        if (capture.read_end.get() >= 0) drain(capture, options.keep);
      }
      break;
    }
    if (deadline && Clock::now() >= *deadline) {
      child.kill();
      result.timed_out = true;
      break;
    }
    if (n == 0) {
      // Nothing to read: wait for the end, in steps when there is a deadline.
      if (!deadline) break;
      ::poll(nullptr, 0, 5);
    }
  }
  result.status = child.wait();
  return result;
}

}  // namespace compressor
