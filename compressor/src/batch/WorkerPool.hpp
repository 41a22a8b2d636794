// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace compressor {

// Runs task(0) to task(count - 1) on a few threads; a task that returns false
// stops the pool. Tasks are taken in index
// order, so when task i runs every task before it has started; a task once
// taken always runs to its end. stop() (or a stop request of Interrupt.hpp)
// keeps further tasks from being taken.
class WorkerPool {
 public:
  WorkerPool(unsigned threads, std::size_t count, std::function<bool(std::size_t)> task);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void stop() { stopped_ = true; }
  // True once every thread has left its loop.
  bool idle() const { return running_.load() == 0; }
  void join();

 private:
  void work();

  std::size_t count_;
  std::function<bool(std::size_t)> task_;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> stopped_{false};
  std::atomic<unsigned> running_{0};
  std::vector<std::thread> threads_;
};

// The CPUs this process may run on (its affinity mask), at least 1.
unsigned available_cpus();

}  // namespace compressor
