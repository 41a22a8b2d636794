// SPDX-License-Identifier: BSD-3-Clause
#include "StopAwareIo.hpp"

#include <compressor/Errors.hpp>
#include <compressor/Interrupt.hpp>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace imgslim {
namespace {

constexpr int kWaitMilliseconds = 100;

void throw_if_stopped() {
  if (const int signal = compressor::interrupt_signal()) throw compressor::Interrupted(signal);
}

std::system_error file_error(int error, const std::string& file, const char* what) {
  return std::system_error(error, std::generic_category(), "\"" + file + "\": " + what);
}

// Waits until `fd` is ready for `events`; false when a stop came first.
bool wait_for(int fd, short events) {
  for (;;) {
    if (compressor::interrupt_signal() != 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, kWaitMilliseconds);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // the read or write says what is wrong
  }
}

}  // namespace

std::string read_whole_file(const std::string& file) {
  const bool standard_input = file == "-";
  // Non-blocking, so that opening a FIFO does not wait for a writer.
  const int fd = standard_input ? STDIN_FILENO : ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw file_error(errno, standard_input ? "standard input" : file, "cannot open");
  std::string text;
  int error = 0;
  for (;;) {
    if (!wait_for(fd, POLLIN)) break;
    char buffer[65536];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) error = errno;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  if (!standard_input) ::close(fd);
  throw_if_stopped();
  if (error != 0) throw file_error(error, standard_input ? "standard input" : file, "cannot read");
  return text;
}

ReportFile::ReportFile(const std::string& file) {
  // A FIFO without a reader refuses a non-blocking open (ENXIO): try again
  // until one comes or a stop is requested.
  for (;;) {
    fd_ = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd_ >= 0 || (errno != ENXIO && errno != EINTR)) break;
    throw_if_stopped();
    ::poll(nullptr, 0, kWaitMilliseconds);
  }
  if (fd_ < 0) throw file_error(errno, file, "cannot write");
}

ReportFile::~ReportFile() {
  if (fd_ >= 0) ::close(fd_);
}

void ReportFile::write_line(const std::string& line) {
  const std::string text = line + '\n';
  std::size_t done = 0;
  while (error_ == 0 && done < text.size()) {
    if (!wait_for(fd_, POLLOUT)) {
      error_ = EINTR;
      break;
    }
    const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) error_ = errno;
    else done += static_cast<std::size_t>(n);
  }
}

}  // namespace imgslim
