// SPDX-License-Identifier: BSD-3-Clause
#include "platform/FileSystem.hpp"

#include "platform/Environment.hpp"
#include "platform/Interrupt.hpp"

#include <compressor/Errors.hpp>

#include <dirent.h>
#include <stdio.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <system_error>

namespace compressor {
namespace {

struct FdCloser {
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::string quoted(const Path& path) {
  // A control character in a name is shown escaped, so that every message
  // stays one line and shows what is really there ("a.jpg\r").
  std::string text = "\"";
  for (const char c : path.str()) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\n') {
      text += "\\n";
    } else if (c == '\r') {
      text += "\\r";
    } else if (c == '\t') {
      text += "\\t";
    } else if (u < 0x20 || u == 0x7f) {
      static const char kHex[] = "0123456789abcdef";
      text += "\\x";
      text += kHex[u >> 4];
      text += kHex[u & 15];
    } else {
      text += c;
    }
  }
  return text + "\"";
}

void throw_os_error(int error, const Path& path, std::string_view action) {
  throw std::system_error(error, std::generic_category(), quoted(path) + ": " + std::string(action));
}

FileKind file_kind(const Path& path) {
  struct stat st {};
  if (::stat(path.str().c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return FileKind::missing;
    throw_os_error(errno, path, "cannot access");
  }
  if (S_ISDIR(st.st_mode)) return FileKind::directory;
  if (S_ISREG(st.st_mode)) return FileKind::regular;
  return FileKind::other;
}

std::vector<std::uint8_t> read_file(const Path& path) {
  // Non-blocking, so that opening a FIFO without a writer returns at once; a
  // FIFO or a device is then refused, as it may never end.
  FdCloser file{::open(path.str().c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (file.fd < 0) throw_os_error(errno, path, "cannot open");
  std::vector<std::uint8_t> bytes;
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) throw_os_error(errno, path, "cannot read");
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) throw_os_error(EINVAL, path, "not a regular file");
  // Read straight into the vector: a large buffer on the stack would not
  // suit the small stacks of worker threads.
  std::size_t used = 0;
  bytes.resize(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : std::size_t{1} << 16);
  for (;;) {
    if (used == bytes.size()) bytes.resize(bytes.size() * 2);
    const ssize_t n = ::read(file.fd, bytes.data() + used, bytes.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os_error(errno, path, "cannot read");
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  bytes.resize(used);
  return bytes;
}

Path final_target(const Path& path) {
  Path current = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(current.str().c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    std::string link(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    const ssize_t n = ::readlink(current.str().c_str(), link.data(), link.size());
    if (n < 0) throw_os_error(errno, path, "cannot write");
    link.resize(static_cast<std::size_t>(n));
    current = link.starts_with("/") ? Path(link) : current.parent().join(link);
  }
  throw_os_error(ELOOP, path, "cannot write");
}

void write_file_replacing(const Path& path, std::span<const std::uint8_t> bytes, const FileAttributes* like) {
  // A symbolic link stays and the file it leads to is replaced.
  const Path target = final_target(path);
  const Path dir = target.parent();
  std::optional<FileAttributes> old = file_attributes(target);
  if (!old && like != nullptr) old = *like;
  std::random_device random;
  std::string temp_name;
  FdCloser file;
  for (int attempt = 0; file.fd < 0; ++attempt) {
    // Short enough for any target name to stay within the file-name limit.
    temp_name = dir.join("." + target.name().substr(0, 64) + "." + std::to_string(random()) + ".tmp").str();
    // A new file gets the permissions the user's umask gives; one that
    // replaces another is private until it gets that one's mode below.
    file.fd = ::open(temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, old ? 0600 : 0666);
    if (file.fd < 0 && (errno != EEXIST || attempt > 100)) throw_os_error(errno, path, "cannot write");
  }
  const CleanupEntry entry(temp_name);
  // Removes the temporary file on every way out but the final rename.
  auto unlink_temp = [](const std::string* name) { ::unlink(name->c_str()); };
  std::unique_ptr<const std::string, decltype(unlink_temp)> temp_guard(&temp_name, unlink_temp);

  // A replaced file keeps its owner and group as far as we may set them (a
  // group of the user's own), then its mode (chown clears set-id bits).
  if (old) {
    if (::fchown(file.fd, old->uid, old->gid) != 0) {
      [[maybe_unused]] const int ignored = ::fchown(file.fd, static_cast<uid_t>(-1), old->gid);
    }
    if (::fchmod(file.fd, old->mode) != 0) throw_os_error(errno, path, "cannot write");
  }

  const std::uint8_t* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(file.fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os_error(errno, path, "cannot write");
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(file.fd) != 0 && errno != EINVAL) throw_os_error(errno, path, "cannot write");
  const int fd = file.fd;
  file.fd = -1;
  if (::close(fd) != 0) throw_os_error(errno, path, "cannot write");
  // The last moment a stop keeps the result from being written.
  throw_if_interrupted();
  if (::rename(temp_name.c_str(), target.str().c_str()) != 0) throw_os_error(errno, path, "cannot write");
  temp_guard.release();
}

void write_new_file(const Path& target, std::span<const std::uint8_t> bytes) {
  // Complete under a private name first, then given the target's name in one
  // step that fails if the name is taken.
  std::random_device random;
  const Path staged = target.parent().join("." + target.name().substr(0, 64) + "." + std::to_string(random()) + ".new");
  try {
    write_file_replacing(staged, bytes);
  } catch (const std::system_error& e) {
    throw std::system_error(e.code(), quoted(target) + ": cannot write");
  }
  const CleanupEntry entry(staged.str());
  if (stop_requested()) {
    ::unlink(staged.str().c_str());
    throw_if_interrupted();
  }
  int rc = ::renameat2(AT_FDCWD, staged.str().c_str(), AT_FDCWD, target.str().c_str(), RENAME_NOREPLACE);
  if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
    // File systems without the flag: a hard link also refuses a taken name.
    rc = ::link(staged.str().c_str(), target.str().c_str());
    const int error = errno;
    ::unlink(staged.str().c_str());
    errno = error;
  }
  if (rc != 0) {
    const int error = errno;
    ::unlink(staged.str().c_str());
    if (error == EEXIST) throw CompressError(ErrorKind::AlreadyExists, quoted(target) + ": already exists");
    throw_os_error(error, target, "cannot write");
  }
}

bool same_file(const Path& a, const Path& b) {
  struct stat sa {};
  struct stat sb {};
  return ::stat(a.str().c_str(), &sa) == 0 && ::stat(b.str().c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

std::optional<FileAttributes> file_attributes(const Path& path) {
  struct stat st {};
  if (::stat(path.str().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileAttributes{st.st_mode & 07777, st.st_uid, st.st_gid, st.st_dev, st.st_ino};
}

void restore_attributes(const Path& path, const FileAttributes& attributes) {
  struct stat st {};
  if (::stat(path.str().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (st.st_dev == attributes.device && st.st_ino == attributes.inode) return;
  // Owner and group first: chown clears set-id bits.
  if (::chown(path.str().c_str(), attributes.uid, attributes.gid) != 0) {
    [[maybe_unused]] const int ignored = ::chown(path.str().c_str(), static_cast<uid_t>(-1), attributes.gid);
  }
  if (::chmod(path.str().c_str(), attributes.mode) != 0) throw_os_error(errno, path, "cannot write");
}

void remove_file(const Path& path) {
  if (::unlink(path.str().c_str()) != 0) throw_os_error(errno, path, "cannot delete");
}

void create_directories(const Path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path.fs(), ec);
  if (ec) throw std::system_error(ec, quoted(path) + ": cannot create directory");
}

std::vector<std::string> list_directory(const Path& path) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.str().c_str()), ::closedir);
  if (!dir) throw_os_error(errno, path, "cannot list directory");
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) throw_os_error(errno, path, "cannot list directory");
      break;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  return names;
}

TempDir::TempDir() {
  const std::string base = tmpdir_variable().value_or("");
  std::string pattern = Path(!base.empty() ? base : "/tmp").join("imgslim-XXXXXX").str();
  if (::mkdtemp(pattern.data()) == nullptr) throw_os_error(errno, Path(pattern), "cannot create temporary directory");
  path_ = Path(pattern);
  entry_ = std::make_unique<CleanupEntry>(pattern);
}

TempDir::TempDir(const Path& folder) {
  std::string pattern = folder.join(".imgslim-XXXXXX").str();
  if (::mkdtemp(pattern.data()) == nullptr) throw_os_error(errno, folder, "cannot write");
  path_ = Path(pattern);
  entry_ = std::make_unique<CleanupEntry>(pattern);
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_.fs(), ignored);
}

}  // namespace compressor
