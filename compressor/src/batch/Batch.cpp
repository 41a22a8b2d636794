// SPDX-License-Identifier: BSD-3-Clause
// The batch run: walk first, then a pool of workers compresses the files while
// the calling thread reports their outcomes in the walk's order.

#include <compressor/ImageCompressor.hpp>
#include <compressor/Interrupt.hpp>

#include "codecs/CodecSetup.hpp"
#include "platform/FileSystem.hpp"
#include "platform/Interrupt.hpp"
#include "batch/Job.hpp"
#include "batch/ResultClaims.hpp"
#include "platform/Environment.hpp"
#include "Driver.hpp"
#include "batch/Walk.hpp"
#include "Warning.hpp"
#include "batch/WorkerPool.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

namespace compressor {
namespace {

struct Outcome {
  bool done = false;
  std::vector<std::string> warnings;
  std::exception_ptr error;
  bool interrupted = false;
  bool compressed = false;
  std::uint64_t bytes_in = 0;
  std::uint64_t bytes_out = 0;
  std::optional<Path> result;
  std::optional<int> quality;
  std::optional<double> score;
  double milliseconds = 0;
  std::string encoding;
};

std::uint64_t regular_file_size(const Path& path) {
  struct stat st {};
  if (::stat(path.str().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

// The result's name when it is known before the run: with force and an
// output, the result takes the input's name in the output folder, or the
// output's own name. With webp, the WebP made from it too.
std::vector<Path> fixed_targets(const WalkItem& item, const CompressOptions& options) {
  if (item.error || !options.force || !item.output) return {};
  // A format chosen per image names its result only once it is made.
  if (options.format == ImageFormat::automatic) return {};
  const Path named = takes_own_route(item.file, options.format) ? item.file : named_as(item.file, *options.format);
  const Path result = item.output_is_directory ? item.output->join(named.name()) : *item.output;
  std::vector<Path> targets = {result};
  if (item.webp) targets.push_back(result.parent().join(result.stem() + ".webp"));
  return targets;
}

// Each failure of a run of many files names its file: codec messages that
// do not (an encoder's, say) get it in front.
template <class Error>
std::exception_ptr naming_the_file(const Error& e, const Path& file) {
  const std::string what = e.what();
  if (what.starts_with("\"")) return std::current_exception();
  return std::make_exception_ptr(Error(quoted(file) + ": " + what));
}

void compress_item(const WalkItem& item, const BatchOptions& options) {
  if (item.error) std::rethrow_exception(item.error);
  // Listed files are looked at when their turn comes, as compress_image does:
  // one gone by then is passed by.
  if (item.listed && file_kind(item.file) != FileKind::regular) return;
  if (item.mirror) create_directories(*item.mirror);
  CompressOptions file_options = options.compress;
  file_options.output = item.output;
  file_options.webp = item.webp;
  ImageCompressor::compress_image(item.file, file_options);
}

}  // namespace

BatchSummary ImageCompressor::compress_batch(const std::vector<Path>& inputs, const BatchOptions& options) {
  prepare_codecs();
  const RunEnvironment environment = RunEnvironment::read();

  std::vector<WalkItem> items;
  for (const Path& input : inputs) {
    throw_if_interrupted();
    walk_input(input, options.compress.output, options.compress.webp, options.compress.format, options.recursive,
               items);
  }
  if (options.shard) keep_shard(items, *options.shard);
  ResultClaims claims;
  claims.resize(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    for (const Path& target : fixed_targets(items[i], options.compress)) claims.expect(target, i);
  }

  std::vector<Outcome> outcomes(items.size());
  std::mutex mutex;
  std::condition_variable changed;
  BatchProgress progress{.files_total = items.size()};

  // Threads the encoders of a file may use: the jobs a short run leaves idle.
  const unsigned budget = options.jobs != 0 ? options.jobs : available_cpus();
  const unsigned encoder_threads =
      std::max(1u, budget / static_cast<unsigned>(std::clamp<std::size_t>(items.size(), 1, budget)));

  auto task = [&](std::size_t i) {
    const WalkItem& item = items[i];
    Outcome outcome;
    Job job;
    job.index = i;
    job.input = item.file;
    job.environment = &environment;
    job.claims = &claims;
    job.threads = encoder_threads;
    const auto started = std::chrono::steady_clock::now();
    try {
      const JobScope scope(job);
      if (!item.error) outcome.bytes_in = regular_file_size(item.file);
      compress_item(item, options);
    } catch (const Interrupted&) {
      outcome.interrupted = true;
    } catch (const ImageError& e) {
      outcome.error = naming_the_file<ImageError>(e, item.file);
    } catch (const ToolError& e) {
      outcome.error = naming_the_file<ToolError>(e, item.file);
    } catch (...) {
      outcome.error = std::current_exception();
    }
    outcome.warnings = std::move(job.warnings);
    if (job.result && !outcome.error && !outcome.interrupted) {
      outcome.compressed = true;
      outcome.bytes_out = regular_file_size(*job.result);
      outcome.result = job.result;
      outcome.quality = job.quality;
      outcome.score = job.score;
      outcome.encoding = job.encoding;
    }
    outcome.milliseconds =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    claims.finished(i);
    const bool go_on = options.keep_going || !outcome.error;
    {
      const std::lock_guard lock(mutex);
      ++progress.files_done;
      if (outcome.compressed) {
        progress.bytes_in += outcome.bytes_in;
        progress.bytes_out += outcome.bytes_out;
      }
      outcome.done = true;
      outcomes[i] = std::move(outcome);
    }
    changed.notify_all();
    return go_on;
  };

  BatchSummary summary;
  std::exception_ptr failure;
  const unsigned jobs = static_cast<unsigned>(
      std::min<std::size_t>(options.jobs != 0 ? options.jobs : available_cpus(), std::max<std::size_t>(items.size(), 1)));
  {
    WorkerPool pool(jobs, items.size(), task);
    std::size_t next = 0;
    bool halted = false;  // by a failure or a stop: nothing after it is reported
    std::unique_lock lock(mutex);
    for (;;) {
      // Read first: once idle, every file taken has its outcome in.
      const bool idle = pool.idle();
      while (!halted && next < items.size() && outcomes[next].done) {
        Outcome outcome = std::move(outcomes[next]);
        const Path& file = items[next].file;
        ++next;
        lock.unlock();
        for (const std::string& warning : outcome.warnings) {
          options.on_warning ? options.on_warning(warning) : print_warning(warning);
        }
        if (outcome.interrupted) {
          halted = true;
        } else if (outcome.error) {
          ++summary.failed;
          if (options.keep_going) {
            if (options.on_failure) options.on_failure(file, outcome.error);
          } else {
            failure = outcome.error;
            halted = true;
          }
        } else if (outcome.compressed) {
          ++summary.compressed;
          summary.bytes_in += outcome.bytes_in;
          summary.bytes_out += outcome.bytes_out;
        } else {
          ++summary.skipped;
        }
        if (options.on_file && !outcome.interrupted) {
          FileReport report{.input = file, .output = outcome.result, .bytes_in = outcome.bytes_in,
                            .bytes_out = outcome.bytes_out, .quality = outcome.quality, .score = outcome.score,
                            .milliseconds = outcome.milliseconds, .encoding = outcome.encoding};
          report.status = outcome.error        ? FileReport::Status::failed
                          : outcome.compressed ? FileReport::Status::compressed
                                               : FileReport::Status::skipped;
          options.on_file(report);
        }
        lock.lock();
      }
      if (next == items.size() || idle) break;
      if (options.on_progress) {
        const BatchProgress now = progress;
        lock.unlock();
        options.on_progress(now);
        lock.lock();
      }
      changed.wait_for(lock, std::chrono::milliseconds(100));
    }
    lock.unlock();
    pool.join();
  }
  throw_if_interrupted();
  if (failure) std::rethrow_exception(failure);
  if (options.on_progress) options.on_progress(progress);
  return summary;
}

}  // namespace compressor
