// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace compressor {

enum class ErrorKind { NotFound, AlreadyExists, InvalidValue };

// The failures this library raises itself. Codec failures are ImageError;
// platform failures are std::system_error.
class CompressError : public std::runtime_error {
 public:
  CompressError(ErrorKind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  ErrorKind kind() const { return kind_; }
  // "NotFound", "AlreadyExists" or "InvalidValue".
  std::string_view kind_name() const;

 private:
  ErrorKind kind_;
};

// A decoder or encoder refused the data; the text names the stage and keeps
// the codec's own words.
class ImageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An outside program (pngquant) failed on a file: the text names the file,
// the program's exit status and its own message.
class ToolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The work stopped because the process received SIGINT, SIGTERM, SIGHUP or SIGPIPE
// (see Interrupt.hpp); whatever the stopped step had begun is removed.
class Interrupted : public std::runtime_error {
 public:
  explicit Interrupted(int signal);
  int signal() const { return signal_; }

 private:
  int signal_;
};

}  // namespace compressor
