// SPDX-License-Identifier: BSD-3-Clause
// The batch's memory budget: what is available, image sizes from headers,
// and admission.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "TestSupport.hpp"
#include "batch/MemoryBudget.hpp"
#include "codecs/Codecs.hpp"
#include "codecs/Formats.hpp"
#include "target/JpegTarget.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::ScratchDir;

// Creates the parent directories first, so a case can name nested files such as
// "proc/self/cgroup". The stream is a temporary, so the text is flushed and closed before the
// function returns and can be read straight away.
void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

TEST(MemoryBudget, AvailableIsTheLeastOfMeminfoAndTheCgroupLimit) {
  // MemFree and MemAvailable differ so that reading the wrong line would show: the expected figure
  // is 8000000 kB times 1024, or 8192000000 bytes.
  const std::string meminfo = "MemTotal:       16000000 kB\nMemFree:         1000000 kB\nMemAvailable:    8000000 kB\n";
  struct Case {
    std::string cgroup;                              // /proc/self/cgroup
    std::map<std::string, std::string> files;        // under /sys/fs/cgroup
    std::optional<std::uint64_t> expected;
  };
  // What a cgroup leaves is its limit less its usage: 1000000000 - 400000000 gives 600000000,
  // below meminfo's figure, so it wins. A limit of "max" or a huge number leaves meminfo's figure
  // in place. Usage above the limit (200 of 100) must give 0, not wrap round as an unsigned
  // difference would. The last two cases use the older layout, where the memory controller's line,
  // alone or in a list such as "cpuset,memory", gives the path.
  const Case cases[] = {
      {"0::/\n", {}, std::uint64_t{8000000} * 1024},
      {"0::/user/app\n", {{"user/app/memory.max", "max\n"}, {"user/app/memory.current", "5\n"}},
       std::uint64_t{8000000} * 1024},
      {"0::/user/app\n", {{"user/app/memory.max", "1000000000\n"}, {"user/app/memory.current", "400000000\n"}},
       600000000},
      {"0::/c\n", {{"c/memory.max", "100\n"}, {"c/memory.current", "200\n"}}, 0},
      {"12:memory:/docker/x\n3:cpu,cpuacct:/docker/x\n",
       {{"memory/docker/x/memory.limit_in_bytes", "2000000000\n"}, {"memory/docker/x/memory.usage_in_bytes", "500000000\n"}},
       1500000000},
      {"5:cpuset,memory:/j\n",
       {{"memory/j/memory.limit_in_bytes", "9223372036854771712\n"}, {"memory/j/memory.usage_in_bytes", "1\n"}},
       std::uint64_t{8000000} * 1024},
  };
  for (const Case& c : cases) {
    // A fresh root for each case, so that no limit file from an earlier one is found.
    const ScratchDir root;
    write_text(root / "proc/meminfo", meminfo);
    write_text(root / "proc/self/cgroup", c.cgroup);
    for (const auto& [name, text] : c.files) write_text(root / "sys/fs/cgroup" / name, text);
    EXPECT_EQ(compressor::available_memory(root.path().string()), c.expected) << c.cgroup;
  }
  const ScratchDir empty;
  // Without a meminfo the answer is unknown, which is kept apart from 0, meaning nothing left.
  EXPECT_EQ(compressor::available_memory(empty.path().string()), std::nullopt);
  EXPECT_NE(compressor::available_memory(), std::nullopt);  // this machine's
}

TEST(MemoryBudget, PixelsFromTheHeader) {
  const ScratchDir dir;
  const compressor::Image image = testing_support::make_picture(123, 45);
  testing_support::write_bytes(dir / "a.png", testing_support::encode_png(image));
  testing_support::write_bytes(dir / "a.jpg", testing_support::encode_test_jpeg(image));
  testing_support::write_bytes(dir / "a.webp", compressor::encode_as(compressor::ImageFormat::webp, image, compressor::kWebpConversion).bytes);
  testing_support::write_bytes(dir / "junk.png", {'x', 'y', 'z'});
  for (const char* name : {"a.png", "a.jpg", "a.webp"}) {
    // The size has to come out the same from each format: 123 * 45 = 5535 pixels.
    EXPECT_EQ(compressor::image_pixels(compressor::Path((dir / name).string())), 123u * 45u) << name;
  }
  // Unreadable content and a missing file both give no value, not an error or a count of 0.
  EXPECT_EQ(compressor::image_pixels(compressor::Path((dir / "junk.png").string())), std::nullopt);
  EXPECT_EQ(compressor::image_pixels(compressor::Path((dir / "missing.png").string())), std::nullopt);
  // Not opened for reading: a FIFO without a writer would block.
  ASSERT_EQ(::mkfifo((dir / "fifo.png").c_str(), 0600), 0);
  EXPECT_EQ(compressor::image_pixels(compressor::Path((dir / "fifo.png").string())), std::nullopt);
}

TEST(MemoryBudget, EstimatesFollowTheRoute) {
  compressor::CompressOptions fixed;
  compressor::CompressOptions target;
  target.target = 70;
  compressor::CompressOptions avif;
  avif.format = compressor::ImageFormat::avif;
  const std::uint64_t mp12 = 12'000'000;
  EXPECT_LT(compressor::job_estimate(mp12, fixed), compressor::job_estimate(mp12, target));
  EXPECT_LT(compressor::job_estimate(mp12, target), compressor::job_estimate(mp12, avif));
  EXPECT_LT(compressor::job_estimate(1000, fixed), compressor::job_estimate(mp12, fixed));
  // Up to its limit the JPEG target search holds 48 bytes a pixel more for
  // its prepared original; PNG and WebP targets do not.
  const std::uint64_t mp4 = 4'000'000;
  compressor::CompressOptions jpeg_target = target;
  jpeg_target.format = compressor::ImageFormat::jpeg;
  compressor::CompressOptions webp_target = target;
  webp_target.format = compressor::ImageFormat::webp;
  compressor::CompressOptions fixed_jpeg = jpeg_target;
  fixed_jpeg.target.reset();
  // For 4 million pixels the difference is 192,000,000 bytes. This holds only while
  // kPreparedOriginalPixels is at least 4 million.
  EXPECT_EQ(compressor::job_estimate(mp4, jpeg_target), compressor::job_estimate(mp4, webp_target) + 48 * mp4);
  // A target with no format set is estimated as a JPEG target.
  EXPECT_EQ(compressor::job_estimate(mp4, target), compressor::job_estimate(mp4, jpeg_target));
  // The format alone adds nothing: without a target, JPEG costs the same as the default options.
  EXPECT_EQ(compressor::job_estimate(mp4, fixed_jpeg), compressor::job_estimate(mp4, fixed));
  const std::uint64_t limit = compressor::kPreparedOriginalPixels;
  // The limit is inclusive: one pixel past it the extra is gone, while exactly at it the full 48
  // bytes a pixel still count.
  EXPECT_EQ(compressor::job_estimate(limit + 1, jpeg_target), compressor::job_estimate(limit + 1, webp_target));
  EXPECT_EQ(compressor::job_estimate(limit, jpeg_target), compressor::job_estimate(limit, webp_target) + 48 * limit);
}

// A job waits while those running would exceed the budget; one always runs.
TEST(MemoryBudget, AdmitsWhatFits) {
  compressor::MemoryBudget budget(std::uint64_t{100});
  // Held in an optional so that the lease can be given back in the middle of the test.
  std::optional<compressor::MemoryBudget::Lease> big;
  big.emplace(budget, budget.acquire(150));  // alone: admitted although over
  EXPECT_FALSE(budget.limited());
  std::atomic<bool> admitted{false};
  // Runs on its own thread because acquire blocks: 150 are held and 60 more would not fit in 100.
  std::thread waiting([&] {
    const compressor::MemoryBudget::Lease lease(budget, budget.acquire(60));
    admitted = true;
  });
  // Gives the thread time to reach acquire and block there. The later check of limited() relies on
  // it, as a job that came after the release would not have to wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(admitted.load());
  // Has to come before the join, since the thread cannot finish until this lease is released.
  big.reset();
  waiting.join();
  EXPECT_TRUE(admitted.load());
  // Both leases are gone by now, so limited() tells that some job had to wait, not that one is
  // waiting.
  EXPECT_TRUE(budget.limited());

  compressor::MemoryBudget none(std::nullopt);
  // Without a budget nothing waits. Both leases are held at once on this one thread, so if the
  // second acquire blocked, the test would hang.
  const compressor::MemoryBudget::Lease a(none, none.acquire(std::uint64_t{1} << 62));
  const compressor::MemoryBudget::Lease b(none, none.acquire(std::uint64_t{1} << 62));
  EXPECT_FALSE(none.limited());
}

}  // namespace
