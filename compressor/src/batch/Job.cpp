// SPDX-License-Identifier: BSD-3-Clause
#include "batch/Job.hpp"

namespace compressor {
namespace {

thread_local Job* this_threads_job = nullptr;

}  // namespace

Job* current_job() { return this_threads_job; }

JobScope::JobScope(Job& job) { this_threads_job = &job; }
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

}  // namespace compressor
