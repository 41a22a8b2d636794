// SPDX-License-Identifier: BSD-3-Clause
#include "platform/Interrupt.hpp"

#include <compressor/Errors.hpp>
#include <compressor/Interrupt.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace compressor {
namespace {

std::atomic<int> requested_signal{0};

// One slot per running child: 0 free, -1 taken but not started, else the pid.
// More children than slots at once go unlisted and run to their end.
constexpr pid_t kTaken = -1;
std::array<std::atomic<pid_t>, 1024> children{};
static_assert(std::atomic<pid_t>::is_always_lock_free);

// How long the first stop signal is given before the watchdog ends the
// process: time for the files under way to be abandoned the orderly way.
constexpr auto kGrace = std::chrono::milliseconds(1500);

std::atomic<int> signals_received{0};
// Each stop signal writes a byte here, to wake the watchdog.
std::array<int, 2> wake_pipe{-1, -1};
// Set once the program ends by itself: the watchdog has nothing left to do.
std::atomic<bool> exiting{false};

// The temporary files and folders that a forced exit removes. Never
// destroyed: the watchdog may use it while the program ends.
struct Cleanup {
  std::mutex mutex;
  std::vector<std::string> paths;
};
Cleanup& cleanup() {
  static Cleanup* table = new Cleanup;
  return *table;
}

void on_signal(int signal) {
  request_interrupt(signal);
  const int saved_errno = errno;
  signals_received.fetch_add(1);
  const char byte = 0;
  if (wake_pipe[1] >= 0) [[maybe_unused]] const ssize_t ignored = ::write(wake_pipe[1], &byte, 1);
  errno = saved_errno;
}

std::string signal_name(int signal) {
  const char* abbrev = ::sigabbrev_np(signal);
  return abbrev != nullptr ? std::string("SIG") + abbrev : "signal " + std::to_string(signal);
}

// Removes what is under way and ends the process as the program would.
[[noreturn]] void force_exit() {
  {
    Cleanup& table = cleanup();
    table.mutex.lock();  // held to the end: nothing new is entered
    std::error_code ignored;
    for (auto it = table.paths.rbegin(); it != table.paths.rend(); ++it) std::filesystem::remove_all(*it, ignored);
  }
  const int signal = interrupt_signal();
  const std::string line = "Interrupted: stopped by " + signal_name(signal) + "\n";
  [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  ::_exit(128 + signal);
}

// Waits for the first stop signal, then for a second one or the end of the
// grace period, whichever comes first; the program may end meanwhile.
void watch() {
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> deadline;
  for (;;) {
    int timeout = -1;
    if (deadline) {
      timeout = static_cast<int>(
          std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count()));
    }
    pollfd p{wake_pipe[0], POLLIN, 0};
    const int n = ::poll(&p, 1, timeout);
    if (n > 0) {
      char bytes[16];
      [[maybe_unused]] const ssize_t ignored = ::read(wake_pipe[0], bytes, sizeof bytes);
    }
    if (exiting.load()) return;
    if (signals_received.load() >= 1 && !deadline) deadline = Clock::now() + kGrace;
    if (signals_received.load() >= 2 || (deadline && Clock::now() >= *deadline)) force_exit();
  }
}

void start_watchdog() {
  if (::pipe2(wake_pipe.data(), O_CLOEXEC | O_NONBLOCK) != 0) return;
  std::atexit([] { exiting.store(true); });
  std::thread(watch).detach();
}

}  // namespace

Interrupted::Interrupted(int signal) : std::runtime_error("stopped by " + signal_name(signal)), signal_(signal) {}

void request_interrupt(int signal) noexcept {
  const int saved_errno = errno;
  int none = 0;
  requested_signal.compare_exchange_strong(none, signal);
  for (const auto& child : children) {
    const pid_t pid = child.load();
    if (pid > 0) ::kill(pid, SIGTERM);
  }
  errno = saved_errno;
}

int interrupt_signal() noexcept { return requested_signal.load(); }

void install_interrupt_handlers() {
  static std::once_flag watchdog;
  std::call_once(watchdog, start_watchdog);
  // A closed pipe (`imgslim ... | head -n1`) stops the run the same way: by
  // default it would kill the process with its children still writing.
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    struct sigaction old {};
    if (::sigaction(signal, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = &on_signal;
    ::sigemptyset(&action.sa_mask);
    // Restarted calls: a signal only sets the flag and ends children; the
    // code notices at its next check.
    action.sa_flags = SA_RESTART;
    ::sigaction(signal, &action, nullptr);
  }
}

bool stop_requested() noexcept { return requested_signal.load(std::memory_order_relaxed) != 0; }

CleanupEntry::CleanupEntry(std::string path) : path_(std::move(path)) {
  Cleanup& table = cleanup();
  const std::lock_guard lock(table.mutex);
  table.paths.push_back(path_);
}

CleanupEntry::~CleanupEntry() {
  Cleanup& table = cleanup();
  const std::lock_guard lock(table.mutex);
  const auto it = std::find(table.paths.rbegin(), table.paths.rend(), path_);
  if (it != table.paths.rend()) table.paths.erase(std::next(it).base());
}

void throw_if_interrupted() {
  if (const int signal = interrupt_signal()) throw Interrupted(signal);
}

ChildEntry::ChildEntry() {
  for (std::size_t i = 0; i < children.size(); ++i) {
    pid_t free = 0;
    if (children[i].compare_exchange_strong(free, kTaken)) {
      slot_ = static_cast<int>(i);
      return;
    }
  }
}

ChildEntry::~ChildEntry() { finished(); }

void ChildEntry::started(pid_t pid) {
  if (slot_ >= 0) children[static_cast<std::size_t>(slot_)].store(pid);
  // A request that came before the pid was listed did not reach this child.
  if (interrupt_signal() != 0) ::kill(pid, SIGTERM);
}

void ChildEntry::finished() {
  if (slot_ >= 0) children[static_cast<std::size_t>(slot_)].store(0);
  slot_ = -1;
}

}  // namespace compressor
