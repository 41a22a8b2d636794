// SPDX-License-Identifier: BSD-3-Clause
#pragma once

// How many files a batch compresses at once within the memory the process
// may use: each job is admitted with an estimate of its peak, and waits while
// the jobs running would exceed the budget (one job always runs).

#include <compressor/ImageCompressor.hpp>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace compressor {

// The memory still available to this process: MemAvailable of /proc/meminfo,
// lowered to what its cgroup's limit leaves (v2 memory.max less
// memory.current, v1 memory.limit_in_bytes less memory.usage_in_bytes).
// Nothing when none of them can be read. `root` is prefixed to the paths
// read (for tests).
std::optional<std::uint64_t> available_memory(const std::string& root = "");

// Width times height from a PNG, JPEG or WebP file's header; nothing when it
// is none of them or its header cannot be read.
std::optional<std::uint64_t> image_pixels(const Path& file);

// The peak a job is expected to reach: a base plus bytes per pixel of its
// route (format, goals), measured on 12 MP photos, and what the JPEG target
// search holds for its prepared original on smaller images.
std::uint64_t job_estimate(std::uint64_t pixels, const CompressOptions& options);

// The default budget: three quarters of available_memory(), or none.
std::optional<std::uint64_t> default_memory_budget();

class MemoryBudget {
 public:
  explicit MemoryBudget(std::optional<std::uint64_t> bytes) : budget_(bytes) {}

  // Held for a job's run; gives its estimate back when it goes.
  class Lease {
   public:
    Lease(MemoryBudget& budget, std::uint64_t bytes) : budget_(budget), bytes_(bytes) {}
    ~Lease() { budget_.release(bytes_); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

   private:
    MemoryBudget& budget_;
    std::uint64_t bytes_;
  };

  // Waits until `bytes` fit beside the jobs running, or none runs; a stop
  // request ends the wait with Interrupted.
  std::uint64_t acquire(std::uint64_t bytes);
  // Whether a job had to wait for memory.
  bool limited() const;

 private:
  void release(std::uint64_t bytes);

  std::optional<std::uint64_t> budget_;
  mutable std::mutex mutex_;
  std::condition_variable freed_;
  std::uint64_t used_ = 0;
  unsigned running_ = 0;
  bool limited_ = false;
};

}  // namespace compressor
