// SPDX-License-Identifier: BSD-3-Clause
#include "batch/Job.hpp"

#include <utility>

namespace compressor {
namespace {

// Each thread holds its own pointer to the job it is running. JobScope sets and clears it, and the
// record functions write through it or drop their value when it is null, so their callers need no
// check.
thread_local Job* this_threads_job = nullptr;

}  // namespace

Job* current_job() { return this_threads_job; }

JobScope::JobScope(Job& job) { this_threads_job = &job; }
// Resets to null, not to an earlier job: after a nested scope ends, the outer job is no longer
// current.
JobScope::~JobScope() { this_threads_job = nullptr; }

void record_result(const Path& path) {
  if (Job* job = current_job()) job->result = path;
}

void record_quality(std::optional<int> quality, std::optional<double> score) {
  if (Job* job = current_job()) {
    job->quality = quality;
    job->score = score;
  }
}

void record_encoding(std::string encoding) {
  if (Job* job = current_job()) job->encoding = std::move(encoding);
}

void record_note(std::string note) {
  if (Job* job = current_job()) job->notes.push_back(std::move(note));
}

unsigned encoder_threads() {
  const Job* job = current_job();
  return job ? job->threads : 1;
}

}  // namespace compressor
