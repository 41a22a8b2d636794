// SPDX-License-Identifier: BSD-3-Clause
#include "platform/FileTimes.hpp"

#include <fcntl.h>

#include <cerrno>

#include "platform/FileSystem.hpp"

namespace compressor {
namespace {

// Reads and sets a file's times by path, and takes stamps that compare equal only if every field
// matches, times to the nanosecond.
bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

}  // namespace

std::optional<FileTimes> file_times(const Path& path) {
  struct stat st {};
  if (::stat(path.str().c_str(), &st) != 0) return std::nullopt;
  return FileTimes{st.st_atim, st.st_mtim};
}

void set_file_times(const Path& path, const FileTimes& times) {
  const timespec both[2] = {times.access, times.modification};
  // Flags of 0 follow a symbolic link, as stat does above, so both act on the target.
  if (::utimensat(AT_FDCWD, path.str().c_str(), both, 0) != 0) throw_os_error(errno, path, "cannot set times");
}

bool FileStamp::operator==(const FileStamp& other) const {
  // Setting times also moves the change time, so a stamp taken before set_file_times normally
  // differs afterwards.
  return device == other.device && inode == other.inode && size == other.size && same_time(modified, other.modified) &&
         same_time(changed, other.changed);
}

std::optional<FileStamp> file_stamp(const Path& path) {
  struct stat st {};
  // Any stat failure ends here, such as a folder that denies search, not just a missing file.
  if (::stat(path.str().c_str(), &st) != 0) return std::nullopt;
  return FileStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

}  // namespace compressor
