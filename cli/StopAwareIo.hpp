// SPDX-License-Identifier: BSD-3-Clause
#pragma once

// Reading the list of --files-from and writing --report without blocking past
// a stop request: either may be a FIFO whose other end never comes, and the
// signal handlers restart interrupted calls. Waits are short polls between
// which the stop request is checked; a stop throws Interrupted.

#include <string>

namespace imgslim {

// The whole of `file` ("-" for standard input).
std::string read_whole_file(const std::string& file);

// --report's file, opened for writing (truncated). A write that a stop
// request ends or that fails leaves the file failed; error() is its errno.
class ReportFile {
 public:
  explicit ReportFile(const std::string& file);
  ~ReportFile();
  ReportFile(const ReportFile&) = delete;
  ReportFile& operator=(const ReportFile&) = delete;
  void write_line(const std::string& line);
  // 0 while every write went through.
  int error() const { return error_; }

 private:
  int fd_ = -1;
  int error_ = 0;
};

}  // namespace imgslim
