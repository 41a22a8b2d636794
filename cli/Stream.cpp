// SPDX-License-Identifier: BSD-3-Clause
#include "Stream.hpp"

#include "Driver.hpp"
#include "codecs/Codecs.hpp"
#include "codecs/Formats.hpp"
#include "platform/FileSystem.hpp"
#include "target/JpegTarget.hpp"

#include <compressor/Interrupt.hpp>

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace imgslim {
namespace {

// Takes one image from standard input or a file, compresses it in memory and sends the result to
// standard output or a file. run_stream drives the steps in order: read all the bytes, settle the
// result's format (from the content when none was asked for), compress, warn about a missed goal,
// then write. The output path is looked at only after compression, when the format actually made
// is known. Errors from the compressor are thrown again with the input's name in front. The write
// loop here continues after partial writes until every byte is out.
void write_standard_output(const std::vector<std::uint8_t>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "standard output: cannot write");
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::vector<std::uint8_t> read_standard_input() {
  std::vector<std::uint8_t> bytes;
  for (;;) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (::poll(&p, 1, 100) < 0 && errno != EINTR) break;
    // The stop request is checked after each wait of at most 100 ms, before any read, so a silent
    // writer cannot hold the program.
    if (compressor::interrupt_signal() != 0) throw compressor::Interrupted(compressor::interrupt_signal());
    // A timeout or an interrupted poll leaves revents at 0 and waits again. POLLHUP has to count
    // as ready: a writer that closed its end may raise it alone, and the read that returns 0 is
    // what ends the loop.
    if ((p.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) == 0) continue;
    std::uint8_t buffer[65536];
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "standard input: cannot read");
    if (n == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  return bytes;
}

std::optional<std::string> content_format(const std::vector<std::uint8_t>& bytes) {
  if (compressor::is_png_data(bytes)) return "PNG";
  if (compressor::is_jpeg_data(bytes)) return "JPEG";
  return std::nullopt;
}

std::string run_stream(const StreamRequest& request, const std::function<void(std::string_view)>& warn) {
  const bool from_stdin = request.input == "-";
  const std::string name = from_stdin ? "standard input" : compressor::quoted(compressor::Path(request.input));
  if (!from_stdin) compressor::check_input(compressor::Path(request.input));
  const std::vector<std::uint8_t> source =
      from_stdin ? read_standard_input() : compressor::read_file(compressor::Path(request.input));
  // A copy, because the request is const and the format may have to be filled in below.
  compressor::BytesOptions options = request.bytes;
  // The content decides only when neither form of the format was given; an input that is neither
  // PNG nor JPEG then has no default and is refused.
  if (options.output_format.empty() && !options.format) {
    const std::optional<std::string> found = content_format(source);
    if (!found) {
      throw compressor::ImageError(name + ": not a PNG or JPEG image (--format names the format of the result)");
    }
    options.output_format = *found;
  }
  // The bytes call's PNG route is pngquant's, which reads only PNG.
  if (compressor::to_lower(options.output_format) == "png" && !compressor::is_png_data(source)) {
    throw compressor::CompressError(compressor::ErrorKind::InvalidValue,
                                    name + ": --format png takes a PNG image from a stream");
  }
  compressor::BytesResult result;
  try {
    result = compressor::ImageCompressor::compress_image_from_bytes_with_result(source, options);
  } catch (const compressor::ImageError& e) {
    // The exception type is kept, and below also the kind, so callers can still tell the failures
    // apart; only the text gains the input's name.
    throw compressor::ImageError(name + ": " + e.what());
  } catch (const compressor::CompressError& e) {
    // pngquant declining the image, say: there is no result to write.
    throw compressor::CompressError(e.kind(), name + ": " + e.what());
  }
  const std::string format(compressor::format_name(result.format));
  if (options.target || options.max_size) {
    // Only the fields taken from the result carry information. A missing quality is passed as 100
    // and a missing score as 0, and the number of encodes is not known here.
    const compressor::SearchResult reached{.quality = result.quality.value_or(100),
                                           .score = result.score.value_or(0),
                                           .bytes = result.bytes,
                                           .target_met = result.target_met,
                                           .size_met = result.size_met,
                                           .encodes = 0};
    // A missed goal is no failure: after the warning the result is written as usual.
    if (auto text = compressor::shortfall_text(reached, options.target, options.max_size)) {
      warn(name + ": " + format + ": " + *text);
    }
  }
  if (!request.output || *request.output == "-") {
    write_standard_output(result.bytes);
    return "-";
  }
  // Only standard input gets here: its result is named as a file "stdin"
  // of the result's format would be.
  const compressor::Path output(*request.output);
  const compressor::ImageFormat made = result.format;
  if (compressor::output_names_directory(output)) {
    compressor::create_directories(output);
  } else {
    // The suffix is compared in lower case, so "OUT.JPG" is accepted for a JPEG. JPEG has two
    // valid suffixes, the other formats one each.
    const std::string suffix = compressor::to_lower(output.suffix());
    const bool matches = made == compressor::ImageFormat::jpeg ? suffix == ".jpg" || suffix == ".jpeg"
                                                          : suffix == compressor::format_suffix(made);
    if (!matches) {
      throw compressor::CompressError(compressor::ErrorKind::InvalidValue,
                                      compressor::quoted(compressor::Path(output.name())) +
                                          ": Inconsistent output file format with the format asked (" + format + ")");
    }
  }
  const compressor::Path input_name("stdin" + std::string(compressor::format_suffix(made)));
  const compressor::Path target = compressor::optimize_output_path(input_name, output, request.force);
  // The same flag shaped the target name above and picks the way of writing here, so the two must
  // stay in step.
  if (request.force) {
    compressor::write_file_replacing(target, result.bytes);
  } else {
    compressor::write_new_file(target, result.bytes);
  }
  return target.str();
}

}  // namespace imgslim
