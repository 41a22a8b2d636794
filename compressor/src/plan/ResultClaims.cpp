// SPDX-License-Identifier: BSD-3-Clause
#include "plan/ResultClaims.hpp"

#include "plan/StepContext.hpp"
#include "platform/FileSystem.hpp"

#include <filesystem>
#include <system_error>

namespace compressor {

// Settles which input of a batch keeps a result name that several would write. One mutex guards
// both the targets, keyed by absolute path, and the finished flags. A job asks before it writes,
// records what it wrote, and marks its index finished, which wakes the jobs waiting for it.
std::string ResultClaims::key(const Path& target) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(target.fs(), ec);
  return ec ? target.str() : Path(absolute).str();
}

void ResultClaims::resize(std::size_t jobs) {
  const std::lock_guard lock(mutex_);
  finished_.assign(jobs, false);
}

void ResultClaims::expect(const Path& target, std::size_t index) {
  const std::lock_guard lock(mutex_);
  targets_[key(target)].expected.push_back(index);
}

std::optional<Path> ResultClaims::written_before(const Path& target, std::size_t index) {
  std::unique_lock lock(mutex_);
  // The reference stays good while the wait gives up the mutex: a map does not move its entries on
  // insertion, and none is erased.
  Target& entry = targets_[key(target)];
  // Jobs start in walk order, so every earlier job has started and will
  // finish: the wait cannot close a cycle.
  changed_.wait(lock, [&] {
    for (const std::size_t earlier : entry.expected) {
      // With 2 and 5 expected, job 5 waits until finished_[2] is set, while job 2 waits for
      // nobody. An index beyond the resized range is not waited for.
      if (earlier < index && earlier < finished_.size() && !finished_[earlier]) return false;
    }
    return true;
  });
  return entry.writer;
}

void ResultClaims::written(const Path& target, const Path& input) {
  const std::lock_guard lock(mutex_);
  Target& entry = targets_[key(target)];
  // The first writer stays on record, so later warnings name the input whose result was kept.
  if (!entry.writer) entry.writer = input;
}

void ResultClaims::finished(std::size_t index) {
  {
    const std::lock_guard lock(mutex_);
    if (index < finished_.size()) finished_[index] = true;
  }
  changed_.notify_all();
}

bool may_write_result(StepContext& context, const Path& target) {
  if (context.claims == nullptr) return true;
  const std::optional<Path> other = context.claims->written_before(target, context.index);
  if (!other) return true;
  context.warn(quoted(context.input) + ": " + quoted(target) + " was already written for " + quoted(*other) +
       " in this run; this file gets no result");
  return false;
}

bool may_write_webp(StepContext& context, const Path& intermediate, const Path& target) {
  if (context.claims == nullptr) return true;
  const std::optional<Path> other = context.claims->written_before(target, context.index);
  if (!other) return true;
  context.warn(quoted(context.input) + ": the WebP " + quoted(target) + " was already written for " + quoted(*other) +
       " in this run; the result stays " + quoted(intermediate));
  return false;
}

void result_written(StepContext& context, const Path& target) {
  if (context.claims != nullptr) context.claims->written(target, context.input);
}

}  // namespace compressor
