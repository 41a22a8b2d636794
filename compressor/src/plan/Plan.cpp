// SPDX-License-Identifier: BSD-3-Clause
#include "plan/Plan.hpp"

#include "Driver.hpp"
#include "codecs/Codecs.hpp"
#include "codecs/Formats.hpp"
#include "codecs/InputFormats.hpp"
#include "platform/FileSystem.hpp"
#include "png/PngChunks.hpp"

#include <algorithm>

namespace compressor {

bool is_input_name(const Path& path, std::optional<ImageFormat> format, bool in_walk) {
  if (is_image_name(path)) return true;
  const std::optional<InputFormat> input = input_format_of_suffix(to_lower(path.suffix()));
  if (!format || !input) return false;
  return !in_walk || (input != InputFormat::webp && input != InputFormat::avif && input != InputFormat::jxl);
}

std::optional<Route> route_for(const Path& fp, std::optional<ImageFormat> format) {
  const std::string suffix = to_lower(fp.suffix());
  const bool png = is_png_suffix(suffix);
  const bool jpeg = is_jpeg_suffix(suffix);
  // Other images are read when a format is asked for: they have no route
  // of their own.
  if (!png && !jpeg) return is_input_name(fp, format) ? std::optional(Route::pixels) : std::nullopt;
  if (takes_own_route(fp, format)) return png ? Route::png : Route::jpeg;
  return Route::pixels;
}

Path named_for(const Path& fp, std::optional<ImageFormat> format) {
  return takes_own_route(fp, format) ? fp : named_as(fp, *format);
}

Path result_path(const Path& fp, std::optional<ImageFormat> format, const CompressOptions& options) {
  return optimize_output_path(named_for(fp, format), options.output, options.force);
}

std::vector<std::uint32_t> variant_widths(const std::vector<std::uint32_t>& asked, std::uint32_t source_width) {
  std::vector<std::uint32_t> widths;
  for (std::uint32_t w : asked) {
    const std::uint32_t width = std::min(w, source_width);
    if (std::find(widths.begin(), widths.end(), width) == widths.end()) widths.push_back(width);
  }
  if (widths.empty()) widths.push_back(source_width);
  return widths;
}

std::vector<ImageFormat> variant_formats(const Path& fp, const CompressOptions& options) {
  if (options.every_format && !options.formats.empty()) {
    std::vector<ImageFormat> formats;
    for (ImageFormat f : options.formats) {
      if (f != ImageFormat::automatic && std::find(formats.begin(), formats.end(), f) == formats.end()) {
        formats.push_back(f);
      }
    }
    if (!formats.empty()) return formats;
  }
  if (options.format && *options.format != ImageFormat::automatic) return {*options.format};
  return {is_png_suffix(to_lower(fp.suffix())) ? ImageFormat::png : ImageFormat::jpeg};
}

Path variant_path(const Path& fp, std::uint32_t width, ImageFormat format, const CompressOptions& options) {
  const Path folder = options.output ? *options.output : fp.parent();
  return folder.join(fp.stem() + "-" + std::to_string(width) +
                     std::string(format_suffix(format)));
}

Path variant_group(const Path& fp, const CompressOptions& options) {
  const Path folder = options.output ? *options.output : fp.parent();
  return folder.join(fp.stem() + "-{width}");
}

bool may_replace_variant(const CompressOptions& options, bool recorded) { return options.force || recorded; }

bool pays(Route route, std::uint64_t result_size, std::uint64_t source_size, bool in_place, bool named_file) {
  switch (route) {
    case Route::png: return result_size < source_size || (result_size == source_size && !in_place);
    case Route::jpeg: return !in_place || result_size < source_size;
    case Route::pixels: return result_size < source_size || named_file;
  }
  return false;
}

bool may_replace(const CompressOptions& options) { return options.force && options.output.has_value(); }

void check_not_input(const Path& fp, const Path& out) {
  // Only a write through a symbolic link reaches the input: a hard link's
  // name is replaced, not written into.
  const Path target = final_target(out);
  if (target != out && same_file(target, fp)) {
    throw CompressError(ErrorKind::InvalidValue, quoted(out) + ": leads to the input " + quoted(fp) +
                                                     ", which a result in another format would replace");
  }
}

void refuse_animation(const Path* fp, std::span<const std::uint8_t> source, bool other_format) {
  if (is_animated(source)) {
    const std::string text = "an animated image cannot be made into a still one; only its first frame would be kept";
    throw ImageError(fp ? quoted(*fp) + ": " + text : text);
  }
  if (!is_png_data(source)) return;
  const auto chunks = read_png_chunks(source);
  if (!chunks || std::none_of(chunks->begin(), chunks->end(), [](const PngChunk& c) { return c.type == "acTL"; })) {
    return;
  }
  const std::string text = other_format
                               ? "an animated PNG cannot be made into another format; only its first frame would be kept"
                               : "an animated PNG cannot be compressed; only its first frame would be kept";
  throw ImageError(fp ? quoted(*fp) + ": " + text : text);
}

void write_result(const Path& out, std::span<const std::uint8_t> bytes, const CompressOptions& options) {
  if (may_replace(options)) {
    write_file_replacing(out, bytes);
  } else {
    write_new_file(out, bytes);
  }
}

}  // namespace compressor
