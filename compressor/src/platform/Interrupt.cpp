// SPDX-License-Identifier: BSD-3-Clause
#include "platform/Interrupt.hpp"

#include <compressor/Errors.hpp>
#include <compressor/Interrupt.hpp>

#include <signal.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

namespace compressor {
namespace {

std::atomic<int> requested_signal{0};

// One slot per running child: 0 free, -1 taken but not started, else the pid.
// More children than slots at once go unlisted and run to their end.
constexpr pid_t kTaken = -1;
std::array<std::atomic<pid_t>, 1024> children{};
static_assert(std::atomic<pid_t>::is_always_lock_free);

void on_signal(int signal) { request_interrupt(signal); }

std::string signal_name(int signal) {
  const char* abbrev = ::sigabbrev_np(signal);
  return abbrev != nullptr ? std::string("SIG") + abbrev : "signal " + std::to_string(signal);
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
