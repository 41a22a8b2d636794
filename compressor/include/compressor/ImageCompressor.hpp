// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <compressor/Errors.hpp>
#include <compressor/MetadataOptions.hpp>
#include <compressor/Path.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <span>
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

// A box the upright image (after its Exif orientation) is fitted inside,
// keeping its aspect ratio and never enlarged; 0 leaves a bound unset.
struct ResizeBox {
  std::uint32_t width = 0, height = 0, long_edge = 0;
  bool empty() const { return width == 0 && height == 0 && long_edge == 0; }
};

// What a result is encoded as. `automatic` picks, for each image, the
// smallest of several formats.
enum class ImageFormat { jpeg, png, webp, avif, jxl, automatic };

// The JPEG encoders. Absent where an option takes one: mozjpeg at a fixed
// quality; with a target or size cap both are searched and the better
// result is kept (jpeg_encoder below).
enum class JpegEncoder { mozjpeg, jpegli };

// What a file is compressed with, for compress_image, each file of a batch
// and the steps. A new setting is a field with a default here.
struct CompressOptions {
  // Overwrite an existing output file; with an output directory each result
  // keeps its input's name.
  bool force = false;
  Quality quality;
  // An output file or directory; absent: results land beside their inputs.
  std::optional<Path> output;
  // Convert each result to WebP and delete the intermediate file.
  bool webp = false;
  // What each result keeps of its input's metadata and file times.
  MetadataOptions metadata;
  // The lowest SSIMULACRA 2.1 score (0-100) a result must reach; the lowest
  // quality (the JPEG encoder's, or pngquant's maximum) that reaches it is
  // used in place of `quality`.
  std::optional<double> target;
  // The largest result in bytes; the highest quality that fits is used.
  std::optional<std::uint64_t> max_size;
  // Results are made to fit inside it; empty: kept at their size.
  ResizeBox resize;
  // Each result is encoded in this format from the source's decoded, upright
  // pixels and named with its suffix, and is written only when it is smaller
  // than its source (or over an output file named with force). A PNG or JPEG
  // into its own format takes its usual route. Absent: every file keeps its
  // format. Cannot be combined with `webp`.
  std::optional<ImageFormat> format;
  // With `automatic`: the formats tried; empty: AVIF, WebP and JPEG for
  // photos, AVIF, WebP and PNG for graphics.
  std::vector<ImageFormat> formats;
  // Every pixel kept. A PNG into PNG is packed anew without pngquant; a
  // JPEG into JPEG keeps its DCT coefficients, coded anew, written only when
  // smaller (any other image into JPEG, or a resize, is an InvalidValue
  // error). WebP, AVIF and JPEG XL without loss; a JPEG into JPEG XL keeps
  // its DCT coefficients, so the JPEG can be given back bit for bit.
  bool lossless = false;
  // The JPEG encoder of every JPEG result. Absent: mozjpeg at a fixed
  // quality; with a target or size cap, mozjpeg and jpegli are both tried
  // and the one kept meets the goal (with a target: the smaller; with only
  // a size cap: the higher score, then the smaller).
  std::optional<JpegEncoder> jpeg_encoder;
  // How hard the encoders work, 1 (quickest) to 5 (smallest files): AV1's
  // speed, WebP's method, JPEG XL's effort and the lossless PNG pass's
  // effort, each from one table. 3 is each encoder's balanced setting.
  int effort = 3;
  // Variants: the input at each of these widths (never enlarged: a width
  // past the source's upright width becomes that width, and repeats go) in
  // each format asked for, each a file named by `variant_names` in the
  // output folder, or beside the input. Empty, with every_format off: one
  // result, as above.
  std::vector<std::uint32_t> widths;
  // How variant files are named: {stem} (the input's name without its
  // suffix), {width} and {ext} (jpg, png, webp, avif or jxl), each once.
  std::string variant_names = "{stem}-{width}.{ext}";
  // With `format` not automatic: every one of `formats` is written, each
  // at every width (the source's own when `widths` is empty).
  bool every_format = false;
};

// Whether the options ask for variants rather than one result.
inline bool makes_variants(const CompressOptions& options) {
  return !options.widths.empty() || options.every_format;
}

// One variant file written for an input (or found up to date).
struct VariantReport {
  Path path;
  std::string format;  // "avif", "webp", "jpeg", "png", "jxl"
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t bytes = 0;
  std::optional<int> quality;   // the encoder's
  std::optional<double> score;  // with a target or size cap
  // A hash of the settings that shape this file, which a rerun compares.
  std::string settings_hash;
  // Left as it was: the manifest of the last run says it is up to date.
  bool up_to_date = false;
};

// What image bytes are compressed with.
struct BytesOptions {
  // A range is pngquant's alone; 0 is each encoder's lowest; absent: 80,
  // and pngquant's own default for PNG.
  Quality quality = 80;
  // "JPEG" or "PNG", in any case; "WEBP", "AVIF" and "JXL" are made from
  // the decoded pixels, with their alpha. `format`, when set, wins.
  std::string output_format = "JPEG";
  bool webp = false;
  // Its `preserve` is for files and does nothing here.
  MetadataOptions metadata;
  ResizeBox resize;
  // As in CompressOptions.
  std::optional<double> target;
  std::optional<std::uint64_t> max_size;
  // WebP, AVIF and JPEG XL as in CompressOptions; PNG: every pixel kept,
  // packed anew without pngquant.
  bool lossless = false;
  std::optional<JpegEncoder> jpeg_encoder;
  int effort = 3;
  // The result's format, in place of `output_format`; `automatic` keeps the
  // smallest of `formats` (empty: as in CompressOptions).
  std::optional<ImageFormat> format;
  std::vector<ImageFormat> formats;
};

// What the bytes call made: the encoded result, and for JPEG the encoder
// quality and, when it was searched, the result's score.
struct BytesResult {
  std::vector<std::uint8_t> bytes;
  std::optional<int> quality;
  std::optional<double> score;
  bool target_met = true;  // true when there is no target
  bool size_met = true;    // true when there is no size cap
  // The encoder of a JPEG result; absent for other formats.
  std::optional<JpegEncoder> jpeg_encoder;
  // How it was encoded, as FileReport's encoding says it: "jpeg", "png",
  // "png lossless", "webp lossy", "avif", ...
  std::string encoding;
  ImageFormat format = ImageFormat::jpeg;  // never automatic
  std::uint32_t width = 0, height = 0;     // the result's pixels
};

// One file of a batch, once it is done.
struct FileReport {
  enum class Status { compressed, skipped, failed };
  Path input;
  std::optional<Path> output;  // the result file, when there is one
  Status status = Status::skipped;
  std::uint64_t bytes_in = 0;
  std::uint64_t bytes_out = 0;
  std::optional<int> quality;   // the JPEG encoder's, or pngquant's when searched
  std::optional<double> score;  // with a target or size cap
  double milliseconds = 0;
  // How the result was encoded, when a format was asked for: "webp lossy",
  // "webp lossless", "avif", "jxl lossless", ...
  std::string encoding;
  // Choices made on the way that -v tells of: "webp passed over: ...".
  std::vector<std::string> notes;
  // With variants asked for: each file of this input, in width then format
  // order; `output` is then the last of them.
  std::vector<VariantReport> variants;
};

// Where a batch run stands; handed to the progress callback.
struct BatchProgress {
  std::size_t files_done = 0;   // finished, whatever the outcome
  std::size_t files_total = 0;  // image files the walk found
  std::uint64_t bytes_in = 0;   // of the files compressed so far
  std::uint64_t bytes_out = 0;  // their results
};

// Part `index` (1 to `count`) of a batch's files. Each file belongs to one
// part by shard_of its path relative to its input (a file given itself: its
// name) without the name's suffix ("trips/a" for trips/a.jpg), so `count`
// runs, one per part, on any machines, share the files out and together
// write what one run writes; files that differ only in suffix, whose results
// may share a name, are in one part.
struct Shard {
  unsigned index = 1;
  unsigned count = 1;
};
// The part (1 to count) of a key: the FNV-1a 64-bit hash of its bytes ("/"
// between components) modulo count, plus 1.
unsigned shard_of(std::string_view key, unsigned count);

struct BatchOptions {
  // Applied to every input.
  CompressOptions compress;
  // Only the files of this part; failures of the walk itself (a missing
  // input, an unreadable folder) are reported by every part.
  std::optional<Shard> shard;
  // Enter subdirectories (symbolic links to directories are not followed);
  // with an output directory each result lands at its input's relative path.
  bool recursive = false;
  // Worker threads; 0 means one per CPU this process may run on.
  unsigned jobs = 0;
  // Handle every file; failures go to on_failure and the run goes on.
  bool keep_going = false;
  // Memory the files compressed at once may use together, by an estimate
  // per file (its pixels and route): a file waits while those running would
  // exceed it. Absent: three quarters of what the machine, or the process's
  // cgroup, has available at the start; 0: no limit.
  std::optional<std::uint64_t> memory_budget;
  // With variants: a JSON record of the run written here once it is done
  // (each input's variants, hashes, <picture> markup and the settings).
  // One there already tells a rerun which variants are up to date: those
  // are left as they are, unless force.
  std::optional<Path> manifest;
  // With variants: a static HTML page showing each variant beside its
  // original, written here once the run is done.
  std::optional<Path> review;
  // All callbacks run on the calling thread, in the walk's order.
  // After each file and about ten times a second.
  std::function<void(const BatchProgress&)> on_progress;
  // Each warning (without the "Warning: " in front); default: printed to
  // standard error as compress_image prints it.
  std::function<void(std::string_view)> on_warning;
  // With keep_going: each failure as it comes.
  std::function<void(const Path& file, std::exception_ptr error)> on_failure;
  // Each file as it is reported, after its warnings and failure.
  std::function<void(const FileReport&)> on_file;
};

struct BatchSummary {
  std::size_t compressed = 0;  // files with a result
  std::size_t skipped = 0;     // files without one (pngquant declined, file gone)
  std::size_t failed = 0;
  // Other files in the folders walked, which no route takes (a text file, a
  // GIF without --format).
  std::size_t passed_over = 0;
  std::uint64_t bytes_in = 0;  // of the compressed files
  std::uint64_t bytes_out = 0;
  // The memory budget, not the job count, held a file back at some point.
  bool memory_limited = false;
  std::uint64_t memory_budget = 0;  // the budget used; 0: none
  // Variant files written, and those left as the manifest found them.
  std::size_t variants_written = 0;
  std::size_t variants_up_to_date = 0;
};

// Merges the manifests of the parts of a sharded run into `out`, as one run
// would have written it. Fails with CompressError when they do not fit
// together (other settings, one source recorded differently).
void merge_manifest_files(const std::vector<Path>& parts, const Path& out);

class ImageCompressor {
 public:
  // Compresses one PNG or JPEG file, or every such file directly inside a
  // directory. Results get generated names unless `options.output` says
  // otherwise.
  static void compress_image(const Path& fp, const CompressOptions& options);
  static void compress_image(const Path& fp, bool force = false, Quality quality = {},
                             std::optional<Path> output = std::nullopt, bool webp = false);
  // The same, telling what was made of each file: its result (the file it
  // ended with), bytes, quality, score, encoding and the choices made.
  // Warnings are printed as compress_image prints them.
  static std::vector<FileReport> compress_image_with_report(const Path& fp, const CompressOptions& options);

  // Compresses the inputs (files and directories, in the order given) with
  // options.jobs files at a time. Each result, the warnings and their order,
  // and the failure reported are those of a run with one job. Without
  // keep_going the first failure in the walk's order is thrown once the files
  // under way have finished; no new file starts after it. A stop request
  // (Interrupt.hpp) ends the run with Interrupted. A result that the run
  // wrote for one input (its PNG, JPEG or WebP) is never replaced for
  // another: the later one gets no result (or keeps its PNG or JPEG result
  // where the WebP was taken), with a warning.
  static BatchSummary compress_batch(const std::vector<Path>& inputs, const BatchOptions& options = {});

  // Compresses an encoded image held in memory, by the steps a file takes:
  // decoded, its metadata kept by the policy, resized, then encoded or
  // searched. Safe to call from many threads at once.
  static std::vector<std::uint8_t> compress_image_from_bytes(std::span<const std::uint8_t> image_bytes,
                                                             const BytesOptions& options);
  static std::vector<std::uint8_t> compress_image_from_bytes(std::span<const std::uint8_t> image_bytes,
                                                             int quality = 80,
                                                             std::string_view output_format = "JPEG",
                                                             bool webp = false);
  // The same, with the quality chosen and the score reached.
  static BytesResult compress_image_from_bytes_with_result(std::span<const std::uint8_t> image_bytes,
                                                           const BytesOptions& options);

  // The steps of compress_image, for one file each.
  static void _compress_png(const Path& fp, const CompressOptions& options);
  static void _compress_png(const Path& fp, bool force = false, Quality quality = {},
                            const std::optional<Path>& output = std::nullopt, bool webp = false);
  static void _compress_jpg(const Path& fp, const CompressOptions& options);
  static void _compress_jpg(const Path& fp, bool force = false, Quality quality = {},
                            const std::optional<Path>& output = std::nullopt, bool webp = false);
  // Rewrites the image at fp as WebP beside it and deletes fp; absent when
  // nothing exists at fp, or in a batch run when the WebP name was taken by
  // another input of the run.
  static std::optional<Path> _convert_to_webp(const Path& fp, const MetadataOptions& metadata = {});
};

// What a compress_batch run over `inputs` would do with `file`: "an input"
// when it reads it, "a result" when it may write it under a name known
// before the run; absent when neither. Walks without creating anything, so
// that a file the caller is about to write (a report) can be checked first.
std::optional<std::string_view> file_used_by_batch(const std::vector<Path>& inputs, const BatchOptions& options,
                                                   const Path& file);

// Whether `output` names a folder: an existing directory, or a path without a
// suffix (created as one). Anything else names an output file.
bool output_names_directory(const Path& output);
// Where a compressed form of fp is written, by `force` and `output`.
Path optimize_output_path(const Path& fp, const std::optional<Path>& output = std::nullopt, bool force = false);
// A new name beside fp or in the output directory, or `output` itself.
Path generate_output_path(const Path& fp, const std::optional<Path>& output = std::nullopt);
// Version 3 (MD5) UUID of `name` in the DNS namespace, lower-case text.
std::string get_uuid(std::string_view name);
// pngquant on PATH, else beside this program or in its "ext" folder.
std::optional<std::string> find_pngquant_cmd();
// Why `names` cannot name variant files (see CompressOptions::variant_names),
// or nothing when it can.
std::optional<std::string> variant_names_fault(std::string_view names);

}  // namespace compressor
