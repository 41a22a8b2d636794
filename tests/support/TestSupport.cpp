// SPDX-License-Identifier: BSD-3-Clause
#include "TestSupport.hpp"

#include <fcntl.h>
#include <spng.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "png/PngOptimize.hpp"

// Provides the shared test fixtures: scratch directories, file helpers, generated and encoded
// images, a fake pngquant and a runner for programs. ScratchDir underlies the last two:
// FakePngquant keeps its script, mode and logs in one, and run captures output in another.
// FakePngquant and EnvOverride change the environment of the whole test process and put it back on
// destruction, so overlapping objects for one variable must be destroyed in reverse order. The
// fake tool is steered and observed only through files in its directory.
extern char** environ;

namespace testing_support {

ScratchDir::ScratchDir() {
  // mkdtemp replaces the six X characters in place, so it needs a writable string.
  std::string pattern = (fs::temp_directory_path() / "imgslim-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  // Errors are collected here and dropped, because an exception leaving a destructor would end the
  // test program.
  std::error_code ignored;
  // Tests may leave read-only directories behind; make them removable first.
  for (auto it = fs::recursive_directory_iterator(path_, ignored); it != fs::recursive_directory_iterator();
       it.increment(ignored)) {
    // Runs before the iterator advances, and so before it opens this directory: one without read
    // permission becomes readable in time to be entered.
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  }
  fs::remove_all(path_, ignored);
}

std::vector<std::uint8_t> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  // Stream buffer iterators deliver raw bytes, without skipping white space as formatted reading
  // would.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::vector<std::string> list_names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  // Directory iteration has no specified order; sorting lets tests compare against a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

compressor::Image make_picture(std::uint32_t width, std::uint32_t height, int channels) {
  compressor::Image image{width, height, channels, {}};
  image.pixels.resize(std::size_t{width} * height * channels);
  std::uint8_t* p = image.pixels.data();
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      // Both fractions stay below 1 and the sine term keeps blue within 27 to 227, so no sample
      // overflows a byte. Alpha falls from left to right: a width of 4 gives 255, 191, 127, 63.
      const double fx = static_cast<double>(x) / width;
      const double fy = static_cast<double>(y) / height;
      *p++ = static_cast<std::uint8_t>(255 * fx);
      *p++ = static_cast<std::uint8_t>(255 * fy);
      *p++ = static_cast<std::uint8_t>(127 + 100 * std::sin(6.0 * fx + 4.0 * fy));
      if (channels == 4) *p++ = static_cast<std::uint8_t>(255 * (1.0 - fx));
    }
  }
  return image;
}

std::vector<std::uint8_t> encode_png(const compressor::Image& image) {
  std::unique_ptr<spng_ctx, void (*)(spng_ctx*)> ctx(spng_ctx_new(SPNG_CTX_ENCODER), spng_ctx_free);
  // Must be set before encoding, so that spng collects the output in memory for
  // spng_get_png_buffer.
  spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = image.width;
  ihdr.height = image.height;
  ihdr.bit_depth = 8;
  ihdr.color_type = image.channels == 4 ? SPNG_COLOR_TYPE_TRUECOLOR_ALPHA : SPNG_COLOR_TYPE_TRUECOLOR;
  spng_set_ihdr(ctx.get(), &ihdr);
  // SPNG_FMT_PNG says the pixels already have the layout described in ihdr, and finalizing writes
  // the closing IEND chunk.
  if (spng_encode_image(ctx.get(), image.pixels.data(), image.pixels.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE) != 0) {
    throw std::runtime_error("png encode failed");
  }
  std::size_t size = 0;
  int error = 0;
  // spng hands this buffer over to the caller, who must release it with free; the bytes are copied
  // into the vector before that happens.
  std::unique_ptr<void, void (*)(void*)> buffer(spng_get_png_buffer(ctx.get(), &size, &error), std::free);
  const auto* bytes = static_cast<const std::uint8_t*>(buffer.get());
  return {bytes, bytes + size};
}

std::vector<std::uint8_t> packed_png(const compressor::Image& image) {
  std::vector<std::uint8_t> png = compressor::optimize_png(encode_png(image), {.effort = compressor::kPngEffortDefault + 1});
  // Packed again until the step's own packing finds nothing smaller.
  for (;;) {
    std::vector<std::uint8_t> again = compressor::pack_declined(png, png.size(), compressor::kPngEffortDefault, false);
    // Each further round needs a strictly smaller result, so the loop ends. Equal size counts as
    // finished and keeps the earlier bytes.
    if (again.size() >= png.size()) return png;
    png = std::move(again);
  }
}

std::vector<std::uint8_t> encode_test_jpeg(const compressor::Image& rgb, int quality) {
  return compressor::encode_jpeg(rgb, {.quality = quality, .optimize_coding = false});
}

double psnr(const compressor::Image& a, const compressor::Image& b) {
  // Images that do not match in shape score 0, which fails a minimum-quality check instead of
  // throwing.
  if (a.width != b.width || a.height != b.height || a.channels != b.channels) return 0.0;
  double sum = 0;
  // Averages over all samples, alpha included, unlike luma_psnr.
  for (std::size_t i = 0; i < a.pixels.size(); ++i) {
    const double d = static_cast<double>(a.pixels[i]) - b.pixels[i];
    sum += d * d;
  }
  const double mse = sum / static_cast<double>(a.pixels.size());
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

compressor::Image drop_alpha(const compressor::Image& rgba) {
  compressor::Image rgb{rgba.width, rgba.height, 3, {}};
  // Takes three samples out of each four. The channel count is not checked, so the input must be
  // RGBA.
  for (std::size_t i = 0; i < rgba.pixels.size(); i += 4) {
    rgb.pixels.insert(rgb.pixels.end(), rgba.pixels.begin() + static_cast<std::ptrdiff_t>(i),
                      rgba.pixels.begin() + static_cast<std::ptrdiff_t>(i + 3));
  }
  return rgb;
}

FakePngquant::FakePngquant(const std::string& mode) {
  const fs::path script = dir_.path() / "pngquant";
  // The temporary stream closes at the end of this statement, so the script is complete before
  // anything runs it. The script finds its directory from $0, starts a new args.log on each run,
  // takes its first argument as the input and reads the mode file afresh.
  std::ofstream(script) << R"sh(#!/bin/sh
dir=$(dirname "$0")
: > "$dir/args.log"
for a in "$0" "$@"; do printf '%s\n' "$a" >> "$dir/args.log"; done
out=""; prev=""
for a in "$@"; do
  case "$prev" in -o|--output) out="$a";; esac
  prev="$a"
done
in="$1"
cat -- "$in" > "$dir/last_input" 2>/dev/null
case "$(cat "$dir/mode")" in
  copy) cat -- "$in" > "$out" ;;
  none) exit 98 ;;
  low) exit 99 ;;
  env) env > "$dir/env"; cat -- "$in" > "$out" ;;
  race)
    # Another process takes the name the result is meant for meanwhile.
    cat -- "$in" > "$out"
    printf 'other' > "$(dirname -- "$(dirname -- "$out")")/$(basename -- "$out")" ;;
  garbage) printf 'not a png' > "$out" ;;
  kill) kill -KILL $$ ;;
  vanish) rm -f -- "$(dirname -- "$in")"/*.png; exit 98 ;;
  random)
    sleep "0.$(od -An -N1 -tu1 /dev/urandom | tr -cd 0-9 | cut -c1)"
    case "$in" in *decline*) exit 98 ;; *) cat -- "$in" > "$out" ;; esac ;;
  sleep)
    echo $$ >> "$dir/pids"
    echo $$ > "$dir/pid.$$" && mv "$dir/pid.$$" "$dir/pid"
    printf 'half a png' > "$out.tmp"
    exec sleep 30 ;;
  signals)
    # Read by the shell itself: a shell waiting for a child blocks signals.
    while read -r line; do
      case "$line" in SigBlk:*|SigIgn:*) printf '%s\n' "$line" ;; esac
    done < /proc/$$/status > "$dir/signals"
    cat -- "$in" > "$out" ;;
esac
exit 0
)sh";
  fs::permissions(script, fs::perms::owner_all);
  set_mode(mode);
  const char* old = std::getenv("PATH");
  // Copied before setenv, which may invalidate the pointer getenv returned.
  old_path_ = old != nullptr ? old : "";
  ::setenv("PATH", (dir_.path().string() + ":" + old_path_).c_str(), 1);
}

// The members are destroyed after this body, so PATH stops naming the directory before it is
// deleted.
FakePngquant::~FakePngquant() { ::setenv("PATH", old_path_.c_str(), 1); }

// Takes effect from the next run of the script; the stream closes within the statement, so the
// mode is on disk on return.
void FakePngquant::set_mode(const std::string& mode) { std::ofstream(dir_.path() / "mode") << mode; }

std::vector<std::uint8_t> FakePngquant::last_input() const { return read_bytes(dir_.path() / "last_input"); }

std::vector<std::string> FakePngquant::arguments() const {
  std::vector<std::string> args;
  // A missing log leaves the stream failed and the list empty. Since lines separate arguments, one
  // holding a newline would come back as two.
  std::ifstream in(dir_.path() / "args.log");
  for (std::string line; std::getline(in, line);) args.push_back(line);
  return args;
}

std::vector<std::string> FakePngquant::staged_arguments() const {
  // Captures what precedes the private folder and the file name after it: /a/.imgslim-Ab12Cd/x.png
  // becomes /a/x.png. For a relative path without a parent the first group is empty.
  static const std::regex staged(R"(^(.*/)?\.imgslim-[A-Za-z0-9]{6}/([^/]+)$)");
  std::vector<std::string> args = arguments();
  // Starts at 1 because each argument is judged by the one before it.
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i - 1] != "-o" && args[i - 1] != "--output") continue;
    std::smatch m;
    args[i] = std::regex_match(args[i], m, staged) ? m[1].str() + m[2].str() : "not staged: " + args[i];
  }
  return args;
}

EnvOverride::EnvOverride(std::string name, const std::string& value) : name_(std::move(name)) {
  // Stays empty when the variable was unset, which the destructor must tell apart from an empty
  // value: it then removes the variable.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  ::setenv(name_.c_str(), value.c_str(), 1);
}

EnvOverride::~EnvOverride() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

namespace {

// Returns an empty string for a file that cannot be opened, where read_bytes throws, so run can
// still report the status of a child that failed before creating its output.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

RunResult run(const std::vector<std::string>& argv, const fs::path& cwd, const std::map<std::string, std::string>& env) {
  // Output goes to files rather than pipes, so the program can write any amount while the parent
  // simply waits. They are read back before this directory is removed on return.
  ScratchDir capture;
  const std::string out_path = (capture.path() / "out").string();
  const std::string err_path = (capture.path() / "err").string();
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // execv finds the end of the arguments by this null pointer. The others point into argv, which
  // outlives the call.
  args.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid == 0) {
    // Set after the fork, so the test process keeps its own environment.
    for (const auto& [key, value] : env) ::setenv(key.c_str(), value.c_str(), 1);
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // A failed setup exits with 126 and a failed execv with 127. The directory changes before
    // execv, so a relative program path is resolved against cwd; PATH is not searched.
    if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  RunResult result;
  // A program killed by signal 9 reports 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = slurp(out_path);
  result.err = slurp(err_path);
  return result;
}

fs::path corpus_dir() { return fs::path(IMGSLIM_TEST_DATA) / "corpus"; }

}  // namespace testing_support
