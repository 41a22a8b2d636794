// SPDX-License-Identifier: BSD-3-Clause
#include "site/Settings.hpp"

#include "codecs/Formats.hpp"
#include "plan/Plan.hpp"
#include "target/JpegTarget.hpp"

namespace compressor::site {
namespace {

// Turns compression options into maps from setting name to text, for the manifest and for the hash
// a rerun compares. common fills the entries both kinds of map share; run_settings adds the widths
// and formats of the whole run, variant_settings the one format and width asked for. A renamed
// entry or a changed spelling of a value alters the hash, so variants recorded earlier no longer
// match.
std::string quality_text(const Quality& quality) {
  if (const auto single = quality.single()) return std::to_string(*single);
  if (const auto range = quality.range()) return std::to_string(range->min) + "-" + std::to_string(range->max);
  return "default";
}

// The settings every variant shares.
std::map<std::string, std::string> common(const CompressOptions& options) {
  std::map<std::string, std::string> settings;
  if (options.target) {
    // 17 significant digits tell any two doubles apart, so the smallest change of target changes
    // the text.
    settings["target"] = format_number("%.17g", *options.target);
  } else if (!options.max_size) {
    // The quality is recorded only when neither a target nor a size limit is set; those two can
    // appear together.
    settings["quality"] = quality_text(options.quality);
  }
  if (options.max_size) settings["max_size"] = std::to_string(*options.max_size);
  settings["lossless"] = options.lossless ? "true" : "false";
  settings["keep_metadata"] = options.metadata.keep_metadata ? "true" : "false";
  settings["preserve"] = options.metadata.preserve ? "true" : "false";
  settings["effort"] = std::to_string(options.effort);
  return settings;
}

}  // namespace

std::map<std::string, std::string> run_settings(const CompressOptions& options) {
  std::map<std::string, std::string> settings = common(options);
  std::string widths;
  // The order given is kept, so "480,960" and "960,480" count as different settings.
  for (std::uint32_t w : options.widths) widths += (widths.empty() ? "" : ",") + std::to_string(w);
  settings["widths"] = widths.empty() ? "source" : widths;
  std::string formats;
  if (options.every_format) {
    for (ImageFormat f : options.formats) {
      // automatic is skipped in a list; if nothing else is in it, the entry becomes "source"
      // below.
      if (f != ImageFormat::automatic) formats += (formats.empty() ? "" : ",") + std::string(format_name(f));
    }
  } else if (options.format) {
    formats = *options.format == ImageFormat::automatic ? "auto" : format_name(*options.format);
  }
  settings["formats"] = formats.empty() ? "source" : formats;
  return settings;
}

std::map<std::string, std::string> variant_settings(ImageFormat asked, std::uint32_t width,
                                                    const CompressOptions& options) {
  std::map<std::string, std::string> settings = common(options);
  settings["format"] = format_name(asked);
  settings["width"] = std::to_string(width);
  // Recorded for JPEG alone, so a change of encoder leaves the hashes of other formats as they
  // were.
  if (asked == ImageFormat::jpeg) {
    settings["jpeg_encoder"] = options.jpeg_encoder ? jpeg_encoder_name(*options.jpeg_encoder) : "default";
  }
  return settings;
}

}  // namespace compressor::site
