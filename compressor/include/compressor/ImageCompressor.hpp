#pragma once

#include <compressor/MetadataOptions.hpp>
#include <compressor/Path.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace compressor {

struct QualityRange {
  int min = 0;
  int max = 0;
  bool operator==(const QualityRange&) const = default;
};

// Compression quality: absent, a single value, or a (min, max) range.
class Quality {
 public:
  constexpr Quality() = default;
  constexpr Quality(int single) : value_(single) {}  // NOLINT(google-explicit-constructor)
  constexpr Quality(QualityRange range) : value_(range) {}  // NOLINT(google-explicit-constructor)

  constexpr bool is_absent() const { return std::holds_alternative<std::monostate>(value_); }
  constexpr std::optional<int> single() const {
    if (const int* v = std::get_if<int>(&value_)) return *v;
    return std::nullopt;
  }
  constexpr std::optional<QualityRange> range() const {
    if (const QualityRange* r = std::get_if<QualityRange>(&value_)) return *r;
    return std::nullopt;
  }
  bool operator==(const Quality&) const = default;

 private:
  std::variant<std::monostate, int, QualityRange> value_;
};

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

class ImageCompressor {
 public:
  // Compresses one PNG or JPEG file, or every such file directly inside a
  // directory. Results get generated names unless `output` says otherwise.
  static void compress_image(const Path& fp, bool force = false, Quality quality = {},
                             std::optional<Path> output = std::nullopt, bool webp = false);
  // The same, keeping what `metadata` asks for.
  static void compress_image(const Path& fp, bool force, Quality quality, std::optional<Path> output, bool webp,
                             const MetadataOptions& metadata);

  // Compresses an encoded PNG or JPEG held in memory; output_format is
  // "JPEG" or "PNG" in any case.
  static std::vector<std::uint8_t> compress_image_from_bytes(std::span<const std::uint8_t> image_bytes,
                                                             int quality = 80,
                                                             std::string_view output_format = "JPEG",
                                                             bool webp = false);
  // The same, keeping the metadata `metadata` asks for (its `preserve` is
  // for files and does nothing here).
  static std::vector<std::uint8_t> compress_image_from_bytes(std::span<const std::uint8_t> image_bytes, int quality,
                                                             std::string_view output_format, bool webp,
                                                             const MetadataOptions& metadata);

  // The steps of compress_image, for one file each; without `metadata`,
  // its defaults.
  static void _compress_png(const Path& fp, bool force = false, Quality quality = {},
                            const std::optional<Path>& output = std::nullopt, bool webp = false);
  static void _compress_png(const Path& fp, bool force, Quality quality, const std::optional<Path>& output, bool webp,
                            const MetadataOptions& metadata);
  static void _compress_jpg(const Path& fp, bool force = false, Quality quality = {},
                            const std::optional<Path>& output = std::nullopt, bool webp = false);
  static void _compress_jpg(const Path& fp, bool force, Quality quality, const std::optional<Path>& output, bool webp,
                            const MetadataOptions& metadata);
  // Rewrites the image at fp as WebP beside it and deletes fp; absent when
  // nothing exists at fp.
  static std::optional<Path> _convert_to_webp(const Path& fp);
  static std::optional<Path> _convert_to_webp(const Path& fp, const MetadataOptions& metadata);
};

// Where a compressed form of fp is written, by `force` and `output`.
Path optimize_output_path(const Path& fp, const std::optional<Path>& output = std::nullopt, bool force = false);
// A new name beside fp or in the output directory, or `output` itself.
Path generate_output_path(const Path& fp, const std::optional<Path>& output = std::nullopt);
// Version 3 (MD5) UUID of `name` in the DNS namespace, lower-case text.
std::string get_uuid(std::string_view name);
// pngquant on PATH, else beside this program or in its "ext" folder.
std::optional<std::string> find_pngquant_cmd();

}  // namespace compressor
