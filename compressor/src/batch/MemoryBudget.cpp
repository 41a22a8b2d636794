// SPDX-License-Identifier: BSD-3-Clause
#include "batch/MemoryBudget.hpp"

#include "platform/Interrupt.hpp"
#include "target/JpegTarget.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace compressor {
namespace {

// Admits jobs by the memory they are expected to need. image_pixels reads a size from a file's
// header, job_estimate turns pixels and options into bytes, and acquire and release keep the
// running total under one mutex. The default budget comes from /proc and cgroup figures; without a
// budget, acquire never waits. Each acquire needs one release of the same byte count.
std::optional<std::uint64_t> read_number(const std::string& path) {
  std::ifstream in(path);
  std::string word;
  if (!(in >> word) || word == "max") return std::nullopt;
  try {
    std::size_t end = 0;
    const unsigned long long value = std::stoull(word, &end);
    if (end != word.size()) return std::nullopt;
    return value;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// What is left under a limit; a v1 "no limit" is a huge number.
std::optional<std::uint64_t> left_under(const std::string& limit_file, const std::string& usage_file) {
  // A limit that is missing, unparsable or "max" gives nothing, which the caller takes as no limit
  // from this cgroup.
  const std::optional<std::uint64_t> limit = read_number(limit_file);
  if (!limit || *limit >= (std::uint64_t{1} << 60)) return std::nullopt;
  // An unreadable usage counts as 0, so the whole limit is then taken as left.
  const std::uint64_t used = read_number(usage_file).value_or(0);
  // Usage can reach or pass the limit; the test keeps the unsigned subtraction from wrapping to a
  // huge value.
  return used < *limit ? *limit - used : 0;
}

std::uint32_t big_endian(const unsigned char* p, int n) {
  std::uint32_t v = 0;
  // The first byte ends up highest: 01 02 gives 258, where little_endian gives 513.
  for (int i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

std::uint32_t little_endian(const unsigned char* p, int n) {
  std::uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

}  // namespace

std::optional<std::uint64_t> available_memory(const std::string& root) {
  std::optional<std::uint64_t> available;
  {
    std::ifstream meminfo(root + "/proc/meminfo");
    std::string key;
    std::uint64_t kib = 0;
    std::string unit;
    while (meminfo >> key >> kib) {
      // Takes the rest of the line, since some entries have no unit; a "kB" left behind would be
      // read as the next key and end the loop.
      std::getline(meminfo, unit);
      if (key == "MemAvailable:") available = kib * 1024;
    }
  }
  const auto lower = [&](std::optional<std::uint64_t> left) {
    // The smallest figure wins, and the first one stands when meminfo gave none.
    if (left) available = available ? std::min(*available, *left) : *left;
  };
  std::ifstream cgroups(root + "/proc/self/cgroup");
  for (std::string line; std::getline(cgroups, line);) {
    // "0::/path" for v2, "N:memory:/path" (or with other controllers) for v1.
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    std::string path = line.substr(second + 1);
    if (path == "/") path.clear();
    if (controllers.empty()) {
      const std::string dir = root + "/sys/fs/cgroup" + path;
      lower(left_under(dir + "/memory.max", dir + "/memory.current"));
    } else if (("," + controllers + ",").find(",memory,") != std::string::npos) {
      // The commas added around the list match memory as a whole name, so "cpu,memory" counts but
      // a longer name containing it does not.
      const std::string dir = root + "/sys/fs/cgroup/memory" + path;
      lower(left_under(dir + "/memory.limit_in_bytes", dir + "/memory.usage_in_bytes"));
    }
  }
  return available;
}

std::optional<std::uint64_t> image_pixels(const Path& file) {
  // Regular files only, opened without waiting: a FIFO would block.
  const int fd = ::open(file.str().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::array<unsigned char, 65536> head{};
  struct stat st {};
  std::size_t n = 0;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    for (ssize_t got = 0; n < head.size(); n += static_cast<std::size_t>(got)) {
      // A read may return less than asked, so it repeats until the buffer is full, the file ends
      // or an error comes; the bytes read so far are still examined.
      got = ::read(fd, head.data() + n, head.size() - n);
      if (got <= 0) break;
    }
  }
  ::close(fd);
  const unsigned char* p = head.data();
  const auto size = [](std::uint64_t w, std::uint64_t h) -> std::optional<std::uint64_t> {
    if (w == 0 || h == 0) return std::nullopt;
    return w * h;
  };
  // IHDR must be the first chunk: 8 bytes of signature, 4 of length and 4 of type put the width at
  // 16 and the height at 20.
  if (n >= 24 && std::memcmp(p, "\x89PNG\r\n\x1a\n", 8) == 0 && std::memcmp(p + 12, "IHDR", 4) == 0) {
    return size(big_endian(p + 16, 4), big_endian(p + 20, 4));
  }
  if (n >= 30 && std::memcmp(p, "RIFF", 4) == 0 && std::memcmp(p + 8, "WEBP", 4) == 0) {
    // VP8X stores each side less one in 24 bits, so a stored 1919 means 1920.
    if (std::memcmp(p + 12, "VP8X", 4) == 0) return size(little_endian(p + 24, 3) + 1, little_endian(p + 27, 3) + 1);
    // The low 14 bits are the side; the top two hold a scaling hint and are masked off.
    if (std::memcmp(p + 12, "VP8 ", 4) == 0) return size(little_endian(p + 26, 2) & 0x3fff, little_endian(p + 28, 2) & 0x3fff);
    if (std::memcmp(p + 12, "VP8L", 4) == 0 && n >= 25) {
      // VP8L packs both sides, each less one, into 28 consecutive bits after its signature byte:
      // width first, then height.
      const std::uint32_t bits = little_endian(p + 21, 4);
      return size((bits & 0x3fff) + 1, ((bits >> 14) & 0x3fff) + 1);
    }
    return std::nullopt;
  }
  if (n >= 4 && p[0] == 0xFF && p[1] == 0xD8) {
    // The segments up to the first start of frame.
    for (std::size_t at = 2; at + 9 < n;) {
      if (p[at] != 0xFF) return std::nullopt;
      const unsigned char marker = p[at + 1];
      // A marker may be preceded by extra 0xFF fill bytes, so it moves on by one byte only.
      if (marker == 0xFF) {
        ++at;
        continue;
      }
      // C4, C8 and CC lie within the range but are not frame headers, so they carry no size.
      const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
      // The height is stored before the width, after the marker, length and precision.
      if (frame) return size(big_endian(p + at + 7, 2), big_endian(p + at + 5, 2));
      // The length counts its own two bytes but not the marker's: a length of 16 moves 18 bytes
      // on.
      at += 2 + big_endian(p + at + 2, 2);
    }
  }
  return std::nullopt;
}

std::uint64_t job_estimate(std::uint64_t pixels, const CompressOptions& options) {
  const bool searched = options.target || options.max_size;
  // Peak RSS per pixel on a 12 MP photo (bench/target-memory.sh), rounded up.
  double per_pixel = searched ? 18 : 11;
  if (options.format == ImageFormat::avif || options.format == ImageFormat::automatic) per_pixel = searched ? 33 : 26;
  // JPEG XL peaked at 700 MiB on a 4 MP graphic.
  if (options.format == ImageFormat::jxl) per_pixel = 175;
  constexpr std::uint64_t kBase = 16 << 20;
  // 12,000,000 pixels with no format and no goal give 132,000,000 bytes plus the 16,777,216 of the
  // base.
  std::uint64_t estimate = kBase + static_cast<std::uint64_t>(per_pixel * static_cast<double>(pixels));
  // The JPEG search's prepared original: with a target on a JPEG (a PNG
  // input is counted too, not knowing the file), and in `auto`, whose JPEG
  // candidate is searched to the score of its -q.
  const bool jpeg_target = options.target && (!options.format || options.format == ImageFormat::jpeg);
  if (jpeg_target || options.format == ImageFormat::automatic) estimate += jpeg_search_prepared_bytes(pixels);
  return estimate;
}

std::optional<std::uint64_t> default_memory_budget() {
  const std::optional<std::uint64_t> available = available_memory();
  if (!available) return std::nullopt;
  // Dividing first cannot overflow, at the cost of rounding down: 10 gives 6.
  return *available / 4 * 3;
}

std::uint64_t MemoryBudget::acquire(std::uint64_t bytes) {
  std::unique_lock lock(mutex_);
  // With a budget of 100 and 60 in use, a request for 50 waits. Once nothing runs, any size is
  // admitted, so a job larger than the whole budget cannot wait forever.
  while (budget_ && running_ > 0 && used_ + bytes > *budget_) {
    limited_ = true;
    // The timeout lets a stop request be noticed within about 100 ms even when no job releases
    // memory.
    freed_.wait_for(lock, std::chrono::milliseconds(100));
    if (stop_requested()) {
      // An exception here leaves before the totals change, so no release is due. If none is
      // thrown, the mutex must be held again for the loop's test.
      lock.unlock();
      throw_if_interrupted();
      lock.lock();
    }
  }
  used_ += bytes;
  ++running_;
  return bytes;
}

void MemoryBudget::release(std::uint64_t bytes) {
  {
    const std::lock_guard lock(mutex_);
    used_ -= bytes;
    --running_;
  }
  // Wakes all waiters, since they ask for different amounts and the freed bytes may admit several.
  freed_.notify_all();
}

bool MemoryBudget::limited() const {
  const std::lock_guard lock(mutex_);
  return limited_;
}

}  // namespace compressor
