// SPDX-License-Identifier: BSD-3-Clause
// The library used from several threads at once, and its children's signals.

#include <gtest/gtest.h>

#include <compressor/ImageCompressor.hpp>
#include <compressor/Interrupt.hpp>

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "TestSupport.hpp"

namespace {

namespace fs = std::filesystem;
using compressor::ImageCompressor;
using compressor::Path;
using testing_support::FakePngquant;
using testing_support::ScratchDir;

TEST(Threads, BytesCallFromManyThreads) {
  const std::vector<std::uint8_t> png =
      testing_support::read_bytes(fs::path(IMGSLIM_SOURCE_DIR) / "samples" / "shapes.png");
  const std::vector<std::uint8_t> jpeg = testing_support::encode_test_jpeg(testing_support::make_picture(64, 48));
  struct Call {
    const std::vector<std::uint8_t>* bytes;
    const char* format;
    bool webp;
  };
  const Call calls[] = {{&jpeg, "JPEG", false}, {&png, "JPEG", true}, {&png, "PNG", false}, {&png, "PNG", true}};
  // Computed before any thread starts, so the results of the parallel calls are compared with
  // those of undisturbed single calls.
  std::vector<std::vector<std::uint8_t>> expected;
  for (const Call& c : calls) {
    expected.push_back(ImageCompressor::compress_image_from_bytes(*c.bytes, 80, c.format, c.webp));
  }
  constexpr int kThreads = 8;
  // Sized up front, and thread t appends only to got[t], so the threads share no vector that
  // changes and need no lock.
  std::vector<std::vector<std::vector<std::uint8_t>>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it. The rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        for (const Call& c : calls) got[t].push_back(ImageCompressor::compress_image_from_bytes(*c.bytes, 80, c.format, c.webp));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(got[t].size(), 3 * std::size(calls));
    // Each thread makes 3 rounds of 4 calls in a fixed order, so result i belongs to call i % 4:
    // result 6 is from the second round, call 2.
    for (std::size_t i = 0; i < got[t].size(); ++i) EXPECT_EQ(got[t][i], expected[i % std::size(calls)]) << t << " " << i;
  }
}

TEST(Threads, NamesTakenAtOnceStayApart) {
  // The same input four times into one folder, four jobs: every result gets
  // its own name.
  const ScratchDir dir;
  testing_support::write_bytes(dir / "a.jpg", testing_support::encode_test_jpeg(testing_support::make_picture(24, 16)));
  fs::create_directory(dir / "out");
  const std::vector<Path> inputs(4, Path(dir / "a.jpg"));
  compressor::BatchOptions options;
  options.compress.output = Path(dir / "out");
  options.jobs = 4;
  // Names from earlier rounds stay taken, so each round has to find four new ones while the jobs
  // compete. 50 rounds of 4 give the 200 files counted below.
  for (int round = 0; round < 50; ++round) {
    const compressor::BatchSummary summary = ImageCompressor::compress_batch(inputs, options);
    EXPECT_EQ(summary.compressed, 4u);
  }
  EXPECT_EQ(testing_support::list_names(dir / "out").size(), 200u);
}

TEST(Threads, BatchReportsInWalkOrder) {
  FakePngquant fake("random");
  const ScratchDir dir;
  std::vector<Path> inputs;
  for (int i = 0; i < 10; ++i) {
    // Even numbers get the "decline" names, whose files are expected to be skipped with a warning.
    // The odd ones are compressed.
    const std::string name = (i % 2 == 0 ? "decline" : "keep") + std::to_string(i) + ".png";
    testing_support::write_bytes(dir / name, testing_support::packed_png(testing_support::make_picture(20, 20)));
    inputs.emplace_back(dir / name);
  }
  compressor::BatchOptions options;
  options.jobs = 4;
  options.compress.force = true;
  options.compress.output = Path(dir / "out");
  std::vector<std::string> warnings;
  std::size_t last_done = 0;
  // The callbacks change warnings and last_done without a lock, so this test depends on the
  // library not running two of them at once.
  options.on_warning = [&](std::string_view w) { warnings.emplace_back(w); };
  options.on_progress = [&](const compressor::BatchProgress& p) {
    EXPECT_GE(p.files_done, last_done);
    EXPECT_EQ(p.files_total, 10u);
    last_done = p.files_done;
  };
  const compressor::BatchSummary summary = ImageCompressor::compress_batch(inputs, options);
  EXPECT_EQ(summary.compressed, 5u);
  EXPECT_EQ(summary.skipped, 5u);
  EXPECT_EQ(last_done, 10u);
  ASSERT_EQ(warnings.size(), 5u);
  for (std::size_t i = 0; i < warnings.size(); ++i) {
    // Warning i has to name input 2 * i, so warning 3 is about decline6.png, whichever of the four
    // jobs finished first.
    EXPECT_TRUE(warnings[i].starts_with("\"" + inputs[2 * i].str() + "\": ")) << warnings[i];
  }
}

TEST(Threads, PngquantStartsWithDefaultSignals) {
  // A caller that blocks SIGTERM in its thread and ignores SIGINT.
  FakePngquant fake("signals");
  const ScratchDir dir;
  testing_support::write_bytes(dir / "a.png", testing_support::encode_png(testing_support::make_picture(20, 20)));
  // The signal mask belongs to a thread, so it ends with this one. Ignoring SIGINT applies to the
  // whole process, which is why the old action is put back.
  std::thread([&] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    struct sigaction ignore {};
    struct sigaction old {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGINT, &ignore, &old);
    ImageCompressor::_compress_png(Path(dir / "a.png"), true, {}, Path(dir / "b.png"));
    sigaction(SIGINT, &old, nullptr);
  }).join();
  std::ifstream in(fake.dir() / "signals");
  std::string blocked_line;
  std::string ignored_line;
  std::getline(in, blocked_line);
  std::getline(in, ignored_line);
  EXPECT_EQ(blocked_line, "SigBlk:\t0000000000000000");
  ASSERT_TRUE(ignored_line.starts_with("SigIgn:\t")) << ignored_line;
  const unsigned long long ignored = std::stoull(ignored_line.substr(8), nullptr, 16);
  // Signal n is bit n - 1, so SIGINT (2) is 0x2 and SIGTERM (15) is 0x4000. Only these two are
  // tested, as the surroundings of the test may ignore others.
  EXPECT_EQ(ignored & ((1ULL << (SIGINT - 1)) | (1ULL << (SIGTERM - 1))), 0u) << ignored_line;
}

TEST(Threads, StopDuringTheBytesCallsPngRoute) {
  FakePngquant fake("sleep");
  const ScratchDir tmp;
  const std::vector<std::uint8_t> png = testing_support::encode_png(testing_support::make_picture(20, 20));
  // The handlers and the signal go to a forked child, so the test program is not stopped. The
  // child leaves through _exit and so skips the exit handlers it inherited.
  const pid_t child = ::fork();
  if (child == 0) {
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    compressor::install_interrupt_handlers();
    try {
      ImageCompressor::compress_image_from_bytes(png, 80, "PNG");
    } catch (const compressor::Interrupted& e) {
      ::_exit(128 + e.signal());
    } catch (...) {
      ::_exit(1);
    }
    ::_exit(0);
  }
  // Waits up to 500 * 10 ms = 5 s for the fake to write its pid. By then the handlers are
  // installed and the call is in the middle of its work.
  for (int i = 0; i < 500 && !fs::exists(fake.dir() / "pid"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(child, SIGTERM);
  int status = 0;
  ::waitpid(child, &status, 0);
  // The child has to end by itself through the Interrupted exception, with 128 + 15 = 143, and not
  // be killed by the signal.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);
  // TMPDIR of the child points to this folder, so a temporary file left behind would be listed.
  EXPECT_TRUE(testing_support::list_names(tmp.path()).empty());
  std::ifstream pid_file(fake.dir() / "pid");
  pid_t pngquant = 0;
  ASSERT_TRUE(pid_file >> pngquant);
  // Signal 0 sends nothing and only asks whether the process exists: -1 shows that the fake did
  // not outlive the interrupted call.
  EXPECT_EQ(::kill(pngquant, 0), -1);
}

}  // namespace
