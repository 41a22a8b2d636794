// SPDX-License-Identifier: BSD-3-Clause
#include "Progress.hpp"

#include <algorithm>

#include <cinttypes>

namespace imgslim {

// Turns batch counts into what the user reads: a status line redrawn on standard error while files
// are handled, and one closing summary string. Both write sizes through format_bytes, which
// divides by 1024 until the value is below 1024 or the unit is TiB, so 1536 becomes "1.5 KiB". In
// ProgressLine, shown_ links the two calls: update sets it on drawing, and clear erases only when
// it is set.
std::string format_bytes(std::uint64_t bytes) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
    value /= 1024.0;
    ++unit;
  }
  char text[32];
  if (unit == 0) {
    std::snprintf(text, sizeof text, "%" PRIu64 " B", bytes);
  } else {
    std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  }
  return text;
}

ProgressLine::ProgressLine(bool terminal) : terminal_(terminal), start_(std::chrono::steady_clock::now()) {}

void ProgressLine::update(const compressor::BatchProgress& progress) {
  if (!terminal_ || progress.files_total < 2) return;
  const auto now = std::chrono::steady_clock::now();
  // Updates within 100 ms of the last draw are dropped. The first one, or one after clear, skips
  // that wait because no line is on screen.
  if (shown_ && now - drawn_ < std::chrono::milliseconds(100)) return;
  drawn_ = now;
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  // Going back to the first column and erasing comes first, or the tail of a longer line would
  // stay. No newline follows, so clear can still reach the line.
  std::fprintf(stderr, "\r\033[K%zu/%zu files, %s -> %s, %.1f s", progress.files_done, progress.files_total,
               format_bytes(progress.bytes_in).c_str(), format_bytes(progress.bytes_out).c_str(), elapsed);
  std::fflush(stderr);
  shown_ = true;
}

void ProgressLine::clear() {
  if (!shown_) return;
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
  shown_ = false;
}

std::string summary_line(const compressor::BatchSummary& summary, double seconds, const std::vector<double>& scores) {
  const std::size_t total = summary.compressed + summary.skipped + summary.failed;
  // Sizes of 200 and 50 give 75.0; a result larger than its source gives a negative figure.
  const double saved =
      summary.bytes_in > 0 ? 100.0 * (1.0 - static_cast<double>(summary.bytes_out) / static_cast<double>(summary.bytes_in))
                           : 0.0;
  char text[256];
  std::snprintf(text, sizeof text, "Compressed %zu, skipped %zu, failed %zu of %zu files; %s -> ", summary.compressed,
                summary.skipped, summary.failed, total, format_bytes(summary.bytes_in).c_str());
  std::string line = text;
  const std::size_t variants = summary.variants_written + summary.variants_up_to_date;
  if (variants > 0) {
    // Several files per image: their sum against the sources is no saving.
    std::snprintf(text, sizeof text, "%zu variants, %s in all, in %.1f s", variants,
                  format_bytes(summary.bytes_out).c_str(), seconds);
  } else {
    std::snprintf(text, sizeof text, "%s (%.1f%% saved) in %.1f s", format_bytes(summary.bytes_out).c_str(), saved,
                  seconds);
  }
  line += text;
  if (summary.passed_over > 0) line += "; " + std::to_string(summary.passed_over) + " other files passed over";
  // From here there is at least one score, as front() and the mean's division need.
  if (scores.empty()) return line;
  double sum = 0;
  double least = scores.front();
  for (const double score : scores) {
    sum += score;
    least = std::min(least, score);
  }
  char tail[96];
  std::snprintf(tail, sizeof tail, "; score mean %.2f, least %.2f", sum / static_cast<double>(scores.size()), least);
  return line + std::string(tail);
}

}  // namespace imgslim
