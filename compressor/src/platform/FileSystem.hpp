// SPDX-License-Identifier: BSD-3-Clause
#pragma once

// File-system helpers. Failures other than "nothing there" are thrown as
// std::system_error whose text starts with the quoted path.

#include <compressor/Path.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace compressor {

class CleanupEntry;

enum class FileKind { missing, directory, regular, other };

// Follows symbolic links: a broken link or a link loop is missing.
FileKind file_kind(const Path& path);
inline bool path_exists(const Path& path) { return file_kind(path) != FileKind::missing; }
inline bool is_directory(const Path& path) { return file_kind(path) == FileKind::directory; }

std::string quoted(const Path& path);
[[noreturn]] void throw_os_error(int error, const Path& path, std::string_view action);

std::vector<std::uint8_t> read_file(const Path& path);
struct FileAttributes;
// Writes to a temporary file beside `target` and renames it over the target
// only once it is complete, so a failed write leaves whatever was there.
// After a stop request nothing is renamed: Interrupted, and the temporary
// file is gone.
// Through a symbolic link, the file it leads to is replaced. A replaced file
// keeps its mode (and owner and group where permitted); a new one gets those
// of `like` when given, else what the umask gives. Other hard links to a
// replaced file keep the old content. A folder we may not write to is refused
// even if the file in it is writable: writing in place could leave half a file.
void write_file_replacing(const Path& target, std::span<const std::uint8_t> bytes,
                          const FileAttributes* like = nullptr);
// The path with symbolic links at its end followed, also to a file that does
// not exist yet.
Path final_target(const Path& path);
// Writes a file under a name that must still be free when it is complete: a
// name taken meanwhile fails with AlreadyExists and nothing is replaced.
void write_new_file(const Path& target, std::span<const std::uint8_t> bytes);
void remove_file(const Path& path);
// True when both paths name one existing file (through links of any kind).
bool same_file(const Path& a, const Path& b);

// What a user set on a file, to give to a file written in its place.
struct FileAttributes {
  unsigned mode = 0;
  unsigned uid = 0;
  unsigned gid = 0;
  unsigned long long device = 0;
  unsigned long long inode = 0;
};
// Those of a regular file; nothing when there is none.
std::optional<FileAttributes> file_attributes(const Path& path);
// Gives them to the file at `path` if it is a new one, as far as permitted.
void restore_attributes(const Path& path, const FileAttributes& attributes);
void create_directories(const Path& path);
// Entry names in the order the directory lists them.
std::vector<std::string> list_directory(const Path& path);

// A new private directory under TMPDIR (else /tmp), or a hidden one inside
// `folder` (for files that are to be renamed into it), removed with all its
// contents when the owner goes out of scope, or by a forced exit
// (platform/Interrupt.hpp).
class TempDir {
 public:
  TempDir();
  explicit TempDir(const Path& folder);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const Path& path() const { return path_; }

 private:
  Path path_;
  std::unique_ptr<CleanupEntry> entry_;
};

}  // namespace compressor
