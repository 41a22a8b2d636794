// SPDX-License-Identifier: BSD-3-Clause
#pragma once

// The library's side of compressor/Interrupt.hpp: checks at the places where
// work may stop, and the table of running children that the signal handler
// ends.

#include <sys/types.h>

#include <string>

namespace compressor {

// Throws Interrupted once a stop was requested.
void throw_if_interrupted();

// Whether a stop was requested. Async-signal-safe and cheap, for encoders'
// progress hooks that abort an encode under way.
bool stop_requested() noexcept;

// A temporary file or folder, entered in the table for its lifetime so that a
// forced exit (the second stop signal, or the first one not obeyed in time;
// see install_interrupt_handlers) removes it first.
class CleanupEntry {
 public:
  explicit CleanupEntry(std::string path);
  ~CleanupEntry();
  CleanupEntry(const CleanupEntry&) = delete;
  CleanupEntry& operator=(const CleanupEntry&) = delete;

 private:
  std::string path_;
};

// A running child, entered in the table for its lifetime so that a stop
// request can end it. Registered before the child exists and given its pid
// right after, so a request that comes in between still reaches it.
class ChildEntry {
 public:
  ChildEntry();
  ~ChildEntry();
  ChildEntry(const ChildEntry&) = delete;
  ChildEntry& operator=(const ChildEntry&) = delete;
  void started(pid_t pid);
  // Before the child is reaped, so its pid cannot be reused while listed.
  void finished();

 private:
  int slot_ = -1;
};

}  // namespace compressor
