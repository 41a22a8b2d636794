// SPDX-License-Identifier: BSD-3-Clause
// The batch run: walk first, then a pool of workers compresses the files while
// the calling thread reports their outcomes in the walk's order.

#include <compressor/ImageCompressor.hpp>
#include <compressor/Interrupt.hpp>

#include "codecs/CodecSetup.hpp"
#include "platform/FileSystem.hpp"
#include "platform/Interrupt.hpp"
#include "batch/MemoryBudget.hpp"
#include "plan/ResultClaims.hpp"
#include "plan/StepContext.hpp"
#include "platform/Environment.hpp"
#include "Driver.hpp"
#include "plan/Walk.hpp"
#include "Warning.hpp"
#include "batch/WorkerPool.hpp"
#include "plan/Plan.hpp"
#include "site/Manifest.hpp"
#include "site/Picture.hpp"
#include "site/Review.hpp"
#include "site/Settings.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <cstdio>
#include <mutex>

namespace compressor {
namespace {

// What one worker learned about one file. The worker fills it privately and moves it into its slot
// under the mutex; the calling thread takes it out once `done` is set. With no error, interruption
// or result, the file counts as skipped.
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
  std::vector<std::string> notes;
  std::vector<VariantReport> variants;
  std::string source_hash;
  std::uint32_t source_width = 0;
  std::uint32_t source_height = 0;
};

// A path as the manifest names it: relative to its folder, "/" between
// components.
std::string relative_to(const Path& folder, const Path& file) {
  // Works on the text of the paths and follows no links: from /s/out, the file /s/img/a.webp is
  // ../img/a.webp.
  const std::filesystem::path from = std::filesystem::absolute(folder.fs()).lexically_normal();
  const std::filesystem::path to = std::filesystem::absolute(file.fs()).lexically_normal();
  return to.lexically_relative(from).generic_string();
}

// The manifest's record of one input and its variants.
site::ManifestInput manifest_input(const WalkItem& item, const Outcome& outcome, const Path& folder) {
  site::ManifestInput input{.source = item.relative.fs().generic_string(), .source_hash = outcome.source_hash,
                            .width = outcome.source_width, .height = outcome.source_height,
                            .bytes = outcome.bytes_in, .variants = {}, .html = {}};
  std::vector<site::PictureVariant> pictures;
  for (const VariantReport& v : outcome.variants) {
    const std::string path = relative_to(folder, v.path);
    input.variants.push_back(site::Variant{.path = path, .format = v.format, .width = v.width, .height = v.height,
                                           .bytes = v.bytes, .quality = v.quality, .score = v.score,
                                           .settings_hash = v.settings_hash});
    pictures.push_back(site::PictureVariant{.path = path, .format = v.format, .width = v.width, .height = v.height});
  }
  input.html = site::picture_html(pictures);
  return input;
}

// Gives 0 for anything missing or not a regular file, so a size that cannot be read never fails a
// job.
std::uint64_t regular_file_size(const Path& path) {
  struct stat st {};
  if (::stat(path.str().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

// Each failure of a run of many files names its file: codec messages that
// do not (an encoder's, say) get it in front.
template <class Error>
std::exception_ptr naming_the_file(const Error& e, const Path& file) {
  // Must be called from within a catch block, since a message that already starts with a quoted
  // name is passed on through current_exception. Otherwise a new exception of the same Error type
  // carries the longer message.
  const std::string what = e.what();
  if (what.starts_with("\"")) return std::current_exception();
  return std::make_exception_ptr(Error(quoted(file) + ": " + what));
}

void compress_item(const WalkItem& item, const BatchOptions& options, StepContext& context) {
  // An error met during the walk is raised only here, in the worker, so that it becomes this
  // item's outcome and is reported in its turn.
  if (item.error) std::rethrow_exception(item.error);
  // Listed files are looked at when their turn comes, as compress_image does:
  // one gone by then is passed by.
  if (item.listed && file_kind(item.file) != FileKind::regular) return;
  if (item.mirror) create_directories(*item.mirror);
  if (makes_variants(options.compress)) context.source_key = item.relative.fs().generic_string();
  // The shared options are copied because output and webp differ from file to file, and other
  // workers read the original at the same time.
  CompressOptions file_options = options.compress;
  file_options.output = item.output;
  file_options.webp = item.webp;
  check_input(item.file);
  compress_file(item.file, file_options, context);
}

// Both paths lead to one place: the same file, or, for a name not made yet,
// the same name in the same directory once links are followed.
bool same_place(const Path& a, const Path& b) {
  try {
    if (same_file(a, b)) return true;
    std::error_code ea;
    std::error_code eb;
    // weakly_canonical resolves the part of the path that exists and keeps the rest as text, which
    // lets two names not made yet be compared. An error on either side counts as no match.
    const std::filesystem::path pa = std::filesystem::weakly_canonical(final_target(a).str(), ea);
    const std::filesystem::path pb = std::filesystem::weakly_canonical(final_target(b).str(), eb);
    return !ea && !eb && pa == pb;
  } catch (const std::system_error&) {
    return false;  // a loop of links: nothing can be written there
  }
}

}  // namespace

// Walks the inputs as a batch would and compares the file with what the batch would read and
// write. All inputs are checked before any result, so a file that is both is called an input.
std::optional<std::string_view> file_used_by_batch(const std::vector<Path>& inputs, const BatchOptions& options,
                                                   const Path& file) {
  std::vector<WalkItem> items;
  for (const Path& input : inputs) {
    walk_input(input, options.compress.output, options.compress.webp, options.compress.format, options.recursive,
               items, false);
  }
  for (const WalkItem& item : items) {
    if (!item.error && same_place(item.file, file)) return "an input";
  }
  for (const WalkItem& item : items) {
    for (const Path& target : fixed_targets(item, options.compress)) {
      if (same_place(target, file)) return "a result";
    }
  }
  return std::nullopt;
}

BatchSummary ImageCompressor::compress_batch(const std::vector<Path>& inputs, const BatchOptions& options) {
  prepare_codecs();
  const RunEnvironment environment = RunEnvironment::read();

  // From the moment the claims are sized below, an item's index stands for it in the claims, the
  // outcomes and the pool, so the list must not change after that.
  std::vector<WalkItem> items;
  std::size_t passed_over = 0;
  for (const Path& input : inputs) {
    throw_if_interrupted();
    passed_over += walk_input(input, options.compress.output, options.compress.webp, options.compress.format, options.recursive,
               items);
  }
  const bool variants = makes_variants(options.compress);
  if (const auto fault = variant_names_fault(options.compress.variant_names); variants && fault) {
    throw CompressError(ErrorKind::InvalidValue, "variant names: " + *fault);
  }
  if (variants) passed_over += drop_variant_names(items, options.compress.variant_names);
  // Comes before the claims are sized, so their indexes count only the items this shard keeps.
  if (options.shard) keep_shard(items, *options.shard);
  ResultClaims claims;
  claims.resize(items.size());
  // Every index registers the places it is going to write before any worker starts. A variant
  // group depends on the item's own output, hence the copy of the options.
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (variants) {
      CompressOptions file_options = options.compress;
      file_options.output = items[i].output;
      if (!items[i].error) claims.expect(variant_group(items[i].file, file_options), i);
      continue;
    }
    for (const Path& target : fixed_targets(items[i], options.compress)) claims.expect(target, i);
  }
  // The last run's record, read before anything is written.
  const Path manifest_folder = options.manifest ? options.manifest->parent() : Path();
  std::optional<site::Manifest> previous;
  // A manifest that does not exist yet is no error: `previous` stays empty and the jobs get a null
  // pointer.
  if (variants && options.manifest && file_kind(*options.manifest) != FileKind::missing) {
    previous = site::read_manifest(*options.manifest);
  }
  // Their folders are made now rather than found missing once the work is done.
  for (const std::optional<Path>& record : {options.manifest, options.review}) {
    if (variants && record && !record->parent().str().empty()) create_directories(record->parent());
  }
  site::Manifest manifest;
  if (variants) manifest.settings = site::run_settings(options.compress);
  std::vector<site::ReviewItem> review;

  std::vector<Outcome> outcomes(items.size());
  // Guards `outcomes` and `progress` while workers run. The vector of outcomes is never resized,
  // so each index keeps its slot.
  std::mutex mutex;
  std::condition_variable changed;
  BatchProgress progress{.files_total = items.size()};

  // Threads the encoders of a file may use: the jobs a short run leaves idle.
  const unsigned budget = options.jobs != 0 ? options.jobs : available_cpus();
  // With a budget of 8, 3 files get 8 / 3 = 2 threads each, while 20 files are clamped to 8 and
  // get 1 each. The lower bound of 1 keeps an empty run from dividing by zero.
  const unsigned encoder_threads =
      std::max(1u, budget / static_cast<unsigned>(std::clamp<std::size_t>(items.size(), 1, budget)));

  // A budget given as 0 means no limit, while one left unset means the default.
  const std::optional<std::uint64_t> memory_budget =
      options.memory_budget ? (*options.memory_budget != 0 ? options.memory_budget : std::nullopt)
                            : default_memory_budget();
  MemoryBudget memory(memory_budget);

  // Runs on a pool thread for one index. Its return value tells the pool whether to go on: it is
  // false only for an error without keep_going.
  auto task = [&](std::size_t i) {
    const WalkItem& item = items[i];
    Outcome outcome;
    StepContext job{.index = i,
                    .input = item.file,
                    .threads = encoder_threads,
                    .environment = &environment,
                    .claims = &claims,
                    .previous = previous ? &*previous : nullptr,
                    .manifest_folder = manifest_folder,
                    .source_key = {},
                    .collect_warnings = true,
                    .warnings = {},
                    .result = {}};
    const auto started = std::chrono::steady_clock::now();
    try {
      // Read before the compression, so it is the size the file had at the start.
      if (!item.error) outcome.bytes_in = regular_file_size(item.file);
      // Unknown pixels: a compressed file holds about one per 5 bits.
      const std::uint64_t pixels = item.error ? 0 : image_pixels(item.file).value_or(outcome.bytes_in * 8 / 5);
      // The lease is destroyed at the end of the try block, on an exception too, so it spans the
      // whole of compress_item. For a file of 1,000,000 bytes whose pixel count is unknown, the
      // estimate starts from 8,000,000 / 5 = 1,600,000 pixels.
      const MemoryBudget::Lease lease(memory, memory.acquire(job_estimate(pixels, options.compress)));
      compress_item(item, options, job);
    } catch (const Interrupted&) {
      outcome.interrupted = true;
    } catch (const ImageError& e) {
      outcome.error = naming_the_file<ImageError>(e, item.file);
    } catch (const ToolError& e) {
      outcome.error = naming_the_file<ToolError>(e, item.file);
    } catch (...) {
      outcome.error = std::current_exception();
    }
    // Warnings and notes are kept for failed files as well; the result fields below are not.
    outcome.warnings = std::move(job.warnings);
    outcome.notes = std::move(job.result.notes);
    if (job.result.output && !outcome.error && !outcome.interrupted) {
      outcome.compressed = true;
      outcome.bytes_out = regular_file_size(*job.result.output);
      outcome.result = job.result.output;
      outcome.quality = job.result.quality;
      outcome.score = job.result.score;
      outcome.encoding = job.result.encoding;
      outcome.variants = std::move(job.result.variants);
      outcome.source_hash = job.result.source_hash;
      outcome.source_width = job.result.source_width;
      outcome.source_height = job.result.source_height;
      // With variants, the output size is the sum over all of them, including those found up to
      // date, in place of the single result's size.
      if (!outcome.variants.empty()) {
        outcome.bytes_out = 0;
        for (const VariantReport& v : outcome.variants) outcome.bytes_out += v.bytes;
      }
    }
    outcome.milliseconds =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    // Reached on every path, failures and stops included, because the handlers above let no
    // exception through.
    claims.finished(i);
    const bool go_on = options.keep_going || !outcome.error;
    {
      const std::lock_guard lock(mutex);
      ++progress.files_done;
      if (outcome.compressed) {
        progress.bytes_in += outcome.bytes_in;
        progress.bytes_out += outcome.bytes_out;
      }
      // Set before the move, so `done` arrives in the slot together with the rest, under the lock.
      outcome.done = true;
      outcomes[i] = std::move(outcome);
    }
    // Sent after the lock is released, so the woken thread need not wait for this one.
    changed.notify_all();
    return go_on;
  };

  BatchSummary summary;
  summary.passed_over = passed_over;
  std::exception_ptr failure;
  // No more workers than files, and at least one: 8 jobs for 3 files make 3 workers, and an empty
  // run still asks for 1.
  const unsigned jobs = static_cast<unsigned>(
      std::min<std::size_t>(options.jobs != 0 ? options.jobs : available_cpus(), std::max<std::size_t>(items.size(), 1)));
  {
    WorkerPool pool(jobs, items.size(), task);
    std::size_t next = 0;
    // After a failure or a stop no file starts, but those under way finish,
    // and each one is reported: a file written is never left unsaid.
    std::unique_lock lock(mutex);
    for (;;) {
      // Read first: once idle, every file taken has its outcome in.
      const bool idle = pool.idle();
      // Stops at the first file without an outcome, which keeps the reports in the walk's order:
      // if file 3 is done before file 2, it waits here.
      while (next < items.size() && outcomes[next].done) {
        Outcome outcome = std::move(outcomes[next]);
        const Path& file = items[next].file;
        ++next;
        // The outcome is now a local copy and `items` no longer changes, so the callbacks run
        // without the lock and a slow one does not hold up workers storing their outcomes.
        lock.unlock();
        for (const std::string& warning : outcome.warnings) {
          options.on_warning ? options.on_warning(warning) : print_warning(warning);
        }
        // A file cut short by a stop enters none of the counts and gets no file report; only its
        // warnings are passed on.
        if (outcome.interrupted) {
        } else if (outcome.error) {
          ++summary.failed;
          // With keep_going, each failure goes to on_failure. Without it, the first in the walk's
          // order is kept and rethrown at the end, while later ones are only counted and reported
          // through on_file.
          if (options.keep_going) {
            if (options.on_failure) options.on_failure(file, outcome.error);
          } else if (!failure) {
            failure = outcome.error;
          }
        } else if (outcome.compressed) {
          ++summary.compressed;
          summary.bytes_in += outcome.bytes_in;
          summary.bytes_out += outcome.bytes_out;
          for (const VariantReport& v : outcome.variants) {
            ++(v.up_to_date ? summary.variants_up_to_date : summary.variants_written);
            // `next` has already moved on, so the item being reported is items[next - 1].
            review.push_back(site::ReviewItem{
                .original = file, .result = v.path,
                .label = items[next - 1].relative.fs().generic_string() + ", " + std::to_string(v.width) + " wide",
                .format = v.format, .width = v.width, .height = v.height, .original_bytes = outcome.bytes_in,
                .result_bytes = v.bytes, .score = v.score});
          }
          if (!outcome.variants.empty()) {
            manifest.inputs.push_back(manifest_input(items[next - 1], outcome, manifest_folder));
          }
        } else {
          ++summary.skipped;
        }
        if (options.on_file && !outcome.interrupted) {
          FileReport report{.input = file, .output = outcome.result, .bytes_in = outcome.bytes_in,
                            .bytes_out = outcome.bytes_out, .quality = outcome.quality, .score = outcome.score,
                            .milliseconds = outcome.milliseconds, .encoding = outcome.encoding,
                            .notes = outcome.notes, .variants = outcome.variants};
          report.status = outcome.error        ? FileReport::Status::failed
                          : outcome.compressed ? FileReport::Status::compressed
                                               : FileReport::Status::skipped;
          options.on_file(report);
        }
        lock.lock();
      }
      // An idle pool with `next` short of the end means the run was cut short: the file at `next`
      // was never started and no outcome will come for it.
      if (next == items.size() || idle) break;
      if (options.on_progress) {
        // Copied under the lock, so the callback sees counts that belong together while workers go
        // on changing the original.
        const BatchProgress now = progress;
        lock.unlock();
        options.on_progress(now);
        lock.lock();
      }
      // The time limit lets on_progress run during long files and has the pool's idle state read
      // again even when no outcome arrives. Waking early is harmless, as the loop checks
      // everything anew.
      changed.wait_for(lock, std::chrono::milliseconds(100));
    }
    // Workers need the mutex to store an outcome, so joining them with it held could wait forever.
    lock.unlock();
    pool.join();
  }
  // Written after a failure or a stop too: what was made is recorded, so a
  // rerun need not make it again.
  if (variants && options.manifest) site::write_manifest(*options.manifest, manifest);
  if (variants && options.review) site::write_review(*options.review, review);
  // Comes before the stored failure, so a stopped run throws Interrupted even when a file had
  // failed too.
  throw_if_interrupted();
  summary.memory_limited = memory.limited();
  summary.memory_budget = memory_budget.value_or(0);
  if (failure) std::rethrow_exception(failure);
  // No lock is needed once the workers are joined. This last call brings the final counts, and
  // only a run that throws nothing gets here.
  if (options.on_progress) options.on_progress(progress);
  return summary;
}

void merge_manifest_files(const std::vector<Path>& parts, const Path& out) {
  std::vector<site::Manifest> manifests;
  // Every part is read before `out` is written, so `out` may be one of the parts, and a part that
  // cannot be read leaves it untouched.
  for (const Path& part : parts) manifests.push_back(site::read_manifest(part));
  site::write_manifest(out, site::merge_manifests(manifests));
}

}  // namespace compressor
