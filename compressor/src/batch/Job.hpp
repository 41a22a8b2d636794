#pragma once

// The state a file step reads and reports through when it runs as one file of
// a batch: its place in the walk, its warnings (printed later, in walk order),
// its result, the environment read once for the run, and the run's result
// targets. Outside a batch there is no current job and the steps behave as
// on their own.

#include <compressor/Path.hpp>

#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace compressor {

// PATH and TMPDIR, read on the caller's thread before any worker starts.
struct RunEnvironment {
  std::optional<std::string> path;
  std::optional<std::string> tmpdir;
  static RunEnvironment read();
};

// The result files of one run (PNG and JPEG results, and WebP files). A
// target written for one input is never replaced for another. Targets that can be told before the run (fixed output names)
// are expected by walk index, and the later input waits for the earlier ones
// to finish, so which input keeps the name does not depend on the job count.
class ResultClaims {
 public:
  void resize(std::size_t jobs);
  void expect(const Path& target, std::size_t index);
  // The input this run already wrote `target` for, after the earlier expected
  // writers have finished; absent when `index` may write it.
  std::optional<Path> written_before(const Path& target, std::size_t index);
  void written(const Path& target, const Path& input);
  void finished(std::size_t index);

 private:
  struct Target {
    std::vector<std::size_t> expected;
    std::optional<Path> writer;
  };
  static std::string key(const Path& target);
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Target> targets_;
  std::vector<bool> finished_;
};

struct Job {
  std::size_t index = 0;
  Path input;
  std::vector<std::string> warnings;
  std::optional<Path> result;
  std::optional<int> quality;   // the encoder quality used, when known
  std::optional<double> score;  // of the result, when it was searched for
  const RunEnvironment* environment = nullptr;
  ResultClaims* claims = nullptr;
};

// The job of this thread, or none.
Job* current_job();

// Makes `job` the current job of this thread for the scope's lifetime.
class JobScope {
 public:
  explicit JobScope(Job& job);
  ~JobScope();
  JobScope(const JobScope&) = delete;
  JobScope& operator=(const JobScope&) = delete;
};

// The file a step ended with: its output, or the WebP made from it.
void record_result(const Path& path);

// The encoder quality and score of the result about to be written.
void record_quality(std::optional<int> quality, std::optional<double> score);

// The run's PATH and TMPDIR in a job, else the process's, read now.
std::optional<std::string> path_variable();
std::optional<std::string> tmpdir_variable();

// False, after a warning naming both inputs, when this run already wrote
// `target` for another input: this input then gets no result.
bool may_write_result(const Path& target);
// The same for the WebP `target` made from `intermediate`, which then stays
// the result.
bool may_write_webp(const Path& intermediate, const Path& target);
// Records that this input wrote `target`.
void result_written(const Path& target);

}  // namespace compressor
