// SPDX-License-Identifier: BSD-3-Clause
#include "batch/WorkerPool.hpp"

#include <compressor/Interrupt.hpp>

#include <sched.h>

#include <thread>

namespace compressor {

// Threads take indexes from one shared atomic counter, so each index is handed out once, in order.
// A task returning false, stop() or a signal ends the taking; the destructor then waits for the
// tasks under way.
WorkerPool::WorkerPool(unsigned threads, std::size_t count, std::function<bool(std::size_t)> task)
    : count_(count), task_(std::move(task)) {
  threads_.reserve(threads);
  // Set before any thread starts, because each subtracts one on leaving its loop and a quick one
  // would otherwise wrap the unsigned count.
  running_ = threads;
  try {
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
  } catch (...) {
    // Threads that did not start leave no work undone: the others take it.
    running_ -= threads - static_cast<unsigned>(threads_.size());
    if (threads_.empty()) throw;
  }
}

WorkerPool::~WorkerPool() {
  stop();
  join();
}

void WorkerPool::join() {
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

void WorkerPool::work() {
  while (!stopped_ && interrupt_signal() == 0) {
    const std::size_t index = next_++;
    if (index >= count_) break;
    if (!task_(index)) stopped_ = true;
  }
  --running_;
}

unsigned available_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  // Reached when the affinity call fails, as it can on a machine with more CPUs than cpu_set_t
  // holds.
  const unsigned hardware = std::thread::hardware_concurrency();
  return hardware > 0 ? hardware : 1;
}

}  // namespace compressor
