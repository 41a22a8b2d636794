// SPDX-License-Identifier: BSD-3-Clause
#include "platform/FileSystem.hpp"
#include "Naming.hpp"

#include <compressor/ImageCompressor.hpp>

#include <uuid/uuid.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>

namespace compressor {

// The greatest double has 309 digits before the point, so 400 characters are enough. to_chars
// writes whole numbers without a point, hence the added ".0".
std::string format_time_text(double seconds) {
  char buffer[400];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, seconds, std::chars_format::fixed);
  std::string text(buffer, result.ptr);
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

std::string time_text() {
  // No two calls in this process read the same value, so two threads naming
  // files of the same name in the same ~240 ns still get different names.
  static std::atomic<double> last{0.0};
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  double previous = last.load();
  double reading = 0.0;
  // A failed exchange loads the newer value into `previous`, so the reading is worked out again
  // and stays above what another thread just took.
  do {
    reading = now > previous ? now : std::nextafter(previous, HUGE_VAL);
  } while (!last.compare_exchange_weak(previous, reading));
  return format_time_text(reading);
}

std::string get_uuid(std::string_view name) {
  // RFC 4122 name space for DNS names, 6ba7b810-9dad-11d1-80b4-00c04fd430c8.
  static const uuid_t kDnsNamespace = {0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1,
                                       0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
  uuid_t out;
  // The same name gives the same UUID; it is the time in the name that makes each output name
  // differ.
  uuid_generate_md5(out, kDnsNamespace, name.data(), name.size());
  char text[37];
  uuid_unparse_lower(out, text);
  return text;
}

// Without an output, a.png gets a sibling named a_, the UUID, then _compressed.png. An output that
// is no directory is used as given, but only if nothing exists there.
Path generate_output_path(const Path& fp, const std::optional<Path>& output) {
  const std::string uuid = get_uuid(std::string(kNamePrefix) + time_text() + fp.name());
  const std::string name = fp.stem() + "_" + uuid + "_compressed" + fp.suffix();
  if (!output) return fp.parent().join(name);
  if (is_directory(*output)) return output->join(name);
  if (path_exists(*output)) throw CompressError(ErrorKind::AlreadyExists, quoted(*output) + ": already exists");
  return *output;
}

// A path not made yet counts as a directory when it has no suffix: "out" does, "out.png" does not.
bool output_names_directory(const Path& output) { return is_directory(output) || output.suffix().empty(); }

// With `force`, an existing output file is accepted and a directory receives the input's own name.
// Without an output, `force` changes nothing.
Path optimize_output_path(const Path& fp, const std::optional<Path>& output, bool force) {
  if (!output) return generate_output_path(fp);
  if (!force) return generate_output_path(fp, output);
  if (is_directory(*output)) return output->join(fp.name());
  return *output;
}

}  // namespace compressor
