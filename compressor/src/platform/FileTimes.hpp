// SPDX-License-Identifier: BSD-3-Clause
#pragma once

// File times for results that keep their input's, and telling whether a
// child process wrote a file.

#include <compressor/Path.hpp>

#include <sys/stat.h>

#include <optional>

namespace compressor {

struct FileTimes {
  timespec access{};
  timespec modification{};
};
// Absent when the path cannot be looked at.
std::optional<FileTimes> file_times(const Path& path);
// Failures are std::system_error naming the path.
void set_file_times(const Path& path, const FileTimes& times);

// What changes when a file is written or replaced: its identity, size and
// change time. Absent when nothing is at the path.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};
  bool operator==(const FileStamp& other) const;
};
std::optional<FileStamp> file_stamp(const Path& path);

}  // namespace compressor
