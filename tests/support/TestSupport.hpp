// SPDX-License-Identifier: BSD-3-Clause
#pragma once

// Fixtures shared by the test suites: scratch directories, images made on the
// fly, a fake pngquant that logs its arguments, and running the built program.

#include <compressor/Path.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "codecs/Codecs.hpp"

namespace testing_support {

namespace fs = std::filesystem;

// A fresh directory under the system temporary location, removed afterwards.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

std::vector<std::uint8_t> read_bytes(const fs::path& path);
void write_bytes(const fs::path& path, const std::vector<std::uint8_t>& bytes);
// Names of the entries of a directory, sorted.
std::vector<std::string> list_names(const fs::path& dir);

// A smooth test picture with a little detail; channels 3 or 4 (alpha ramps).
compressor::Image make_picture(std::uint32_t width, std::uint32_t height, int channels = 3);
std::vector<std::uint8_t> encode_png(const compressor::Image& image);
// encode_png's PNG packed as tightly as the PNG step packs one pngquant
// declines, so that a fake pngquant's decline leaves nothing to write.
std::vector<std::uint8_t> packed_png(const compressor::Image& image);
std::vector<std::uint8_t> encode_test_jpeg(const compressor::Image& rgb, int quality = 90);
// Peak signal-to-noise ratio of two images of the same size and channels.
double psnr(const compressor::Image& a, const compressor::Image& b);
compressor::Image drop_alpha(const compressor::Image& rgba);

// Puts a fake pngquant first on PATH for the lifetime of the object. It logs
// one argument per line (argv[0] first) and, in "copy" mode, copies its input
// to the -o/--output path; in "none" mode it writes nothing (exit 98, the
// result would be larger); in "low" mode likewise, with exit 99 (quality too
// low); in "env" mode it records its environment in "env" in dir() and copies; in "garbage"
// mode it writes a few bytes that are no image; in "kill" mode it dies of
// SIGKILL; in "vanish" mode it deletes every PNG file beside its input
// (the input too) and writes nothing; in "random" mode it sleeps up to 0.9 s,
// then copies unless the input's path holds "decline"; in "sleep" mode it
// writes its pid to "pid" in dir() (and adds it to "pids"), starts its partial "OUT.tmp" and sleeps
// 30 s; in "signals" mode it records its blocked and ignored signal masks in
// "signals" and copies.
class FakePngquant {
 public:
  explicit FakePngquant(const std::string& mode = "copy");
  ~FakePngquant();
  FakePngquant(const FakePngquant&) = delete;
  FakePngquant& operator=(const FakePngquant&) = delete;
  void set_mode(const std::string& mode);
  // Arguments of the last run; empty when it did not run.
  std::vector<std::string> arguments() const;
  // The same, with the output path given after -o or --output written as the
  // file it stands for: pngquant writes DIR/.imgslim-XXXXXX/NAME, a private
  // folder beside DIR/NAME. Any other output path is marked "not staged: ".
  std::vector<std::string> staged_arguments() const;
  // The bytes of the input file of the last run.
  std::vector<std::uint8_t> last_input() const;
  std::string tool_path() const { return (dir_.path() / "pngquant").string(); }
  const fs::path& dir() const { return dir_.path(); }

 private:
  ScratchDir dir_;
  std::string old_path_;
};

// Sets an environment variable for the lifetime of the object.
class EnvOverride {
 public:
  EnvOverride(std::string name, const std::string& value);
  ~EnvOverride();
  EnvOverride(const EnvOverride&) = delete;
  EnvOverride& operator=(const EnvOverride&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};
// Runs a program in `cwd` with the current environment plus `env`.
RunResult run(const std::vector<std::string>& argv, const fs::path& cwd,
              const std::map<std::string, std::string>& env = {});

fs::path corpus_dir();

}  // namespace testing_support
