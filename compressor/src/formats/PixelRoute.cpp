// SPDX-License-Identifier: BSD-3-Clause
#include "formats/PixelRoute.hpp"

#include <compressor/Errors.hpp>

#include "codecs/PngEncode.hpp"
#include "png/PngChunks.hpp"
#include "png/PngOptimize.hpp"

#include "metric/Ssimulacra2.hpp"
#include "platform/Interrupt.hpp"
#include "target/JpegTarget.hpp"
#include "target/QualitySearch.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace compressor {
namespace {

// Without a cap every size fits, and a size equal to the cap still fits.
bool fits(std::size_t size, const PixelGoal& goal) { return !goal.max_size || size <= *goal.max_size; }

// Carries over only the figures a search yields. The lossless, from_palette and jpeg_encoder
// fields keep their defaults, so a caller that needs other values sets them afterwards.
Encoding from_search(SearchResult&& found) {
  Encoding e;
  e.bytes = std::move(found.bytes);
  e.quality = found.quality;
  e.score = found.score;
  e.target_met = found.target_met;
  e.size_met = found.size_met;
  return e;
}

Encoding jpeg_of(const Image& image, const PixelGoal& goal) {
  const bool transparent = goal.transparent ? *goal.transparent : has_transparency(image);
  // An image without four channels leaves this empty, and the reference below then binds to the
  // caller's image, so no pixels are copied. With four channels, real transparency is blended over
  // white, while an alpha channel that hides nothing is simply dropped.
  const Image stripped = image.channels != 4 ? Image{} : transparent ? over_white(image) : without_alpha(image);
  const Image& rgb = image.channels == 4 ? stripped : image;
  JpegSettings settings = goal.jpeg;
  // The goal's own quality overwrites whatever quality its JPEG settings carry.
  settings.quality = goal.quality;
  return encode_jpeg_pixels(rgb, settings, goal.target, goal.max_size, goal.jpeg_encoder);
}

std::string pixels_text(const Image& image) {
  return std::to_string(image.width) + "x" + std::to_string(image.height) + " pixels";
}

// Runs a step and puts the job's label before the text of an ImageError. Other exceptions pass
// through unchanged, and with an empty label the original is rethrown as it was. Steps must not be
// nested in one another, or the label would appear twice.
template <class Step>
auto named(const PixelJob& job, Step&& step) {
  try {
    return step();
  } catch (const ImageError& e) {
    if (job.label.empty()) throw;
    throw ImageError(job.label + e.what());
  }
}

}  // namespace

Encoding encode_jpeg_pixels(const Image& rgb, const JpegSettings& settings, std::optional<double> target,
                            std::optional<std::uint64_t> max_size, std::optional<JpegEncoder> encoder) {
  if (target || max_size) {
    JpegSearch search = search_jpeg(rgb, settings, target, max_size, encoder);
    Encoding e = from_search(std::move(search.found));
    // The search may settle on either encoder, and from_search does not carry that choice over, so
    // it is copied here.
    e.jpeg_encoder = search.encoder;
    return e;
  }
  // With neither target nor cap there is one encode at the given quality: the score stays absent
  // and both goal flags keep their default of true.
  Encoding e;
  e.jpeg_encoder = encoder.value_or(JpegEncoder::mozjpeg);
  e.bytes = jpeg_at_quality(rgb, settings, e.jpeg_encoder);
  e.quality = settings.quality;
  return e;
}

Encoding judged_webp(std::vector<std::uint8_t> bytes, const Image& reference, std::optional<double> target,
                     std::optional<std::uint64_t> max_size) {
  Encoding e;
  if (target) {
    // The WebP is decoded to the channel layout of the reference, so alpha takes part in the score
    // only when the reference has it.
    e.score = ssimulacra2(reference, decode_webp(bytes, reference.channels == 4 ? Channels::keep_alpha : Channels::rgb));
  }
  // The score is read only when a target exists, which is exactly when it was set above.
  e.target_met = !target || *e.score >= *target;
  // The size has to be taken before the bytes are moved into the result on the next line.
  e.size_met = !max_size || bytes.size() <= *max_size;
  e.bytes = std::move(bytes);
  return e;
}

std::string Encoding::description(ImageFormat format) const {
  std::string text(format_name(format));
  if (format == ImageFormat::jpeg) return text;
  // pngquant's PNG is "png", as the PNG step names it; every pixel kept is
  // "png lossless" there too.
  if (format == ImageFormat::png) return lossless ? text + " lossless" : text;
  // This has to come before the general case: a palette result is also marked lossless, yet it is
  // lossless only with respect to the palette's pixels, not the full-colour image.
  if (from_palette) return text + " lossless, of pngquant's palette";
  return text + (lossless ? " lossless" : " lossy");
}

// An image that does not have four channels comes back as an unchanged copy. Otherwise the colour
// bytes are copied as stored, even under fully transparent pixels, and the profile and metadata go
// along.
Image without_alpha(const Image& image) {
  if (image.channels != 4) return image;
  Image rgb;
  rgb.width = image.width;
  rgb.height = image.height;
  rgb.channels = 3;
  // Widening before the multiplication keeps the count from wrapping in 32 bits: 70000 by 70000 is
  // 4,900,000,000 pixels, more than 32 bits hold.
  const std::size_t n = std::size_t{image.width} * image.height;
  rgb.pixels = PixelBuffer(n * 3);
  const std::uint8_t* from = image.pixels.data();
  std::uint8_t* to = rgb.pixels.data();
  for (std::size_t i = 0; i < n; ++i, from += 4, to += 3) std::memcpy(to, from, 3);
  rgb.icc_profile = image.icc_profile;
  rgb.metadata = image.metadata;
  return rgb;
}

// Needs a four-channel image, since the loop steps through the source four bytes at a time.
// without_alpha supplies the buffer, profile and metadata, and the loop then overwrites its
// colours with the blended ones.
Image over_white(const Image& image) {
  Image rgb = without_alpha(image);
  const std::size_t n = std::size_t{image.width} * image.height;
  const std::uint8_t* from = image.pixels.data();
  std::uint8_t* to = rgb.pixels.data();
  for (std::size_t i = 0; i < n; ++i, from += 4, to += 3) {
    const unsigned a = from[3];
    // Adding 127 rounds to the nearest value instead of down: a colour of 101 at alpha 128 gives
    // (12928 + 32385 + 127) / 255 = 178, where plain truncation gives 177. Alpha 0 gives 255 and
    // alpha 255 leaves the colour as it was.
    for (int c = 0; c < 3; ++c) to[c] = static_cast<std::uint8_t>((from[c] * a + 255 * (255 - a) + 127) / 255);
  }
  return rgb;
}

bool better_than(const Encoding& a, const Encoding& b) {
  const bool a_meets = a.target_met && a.size_met;
  const bool b_meets = b.target_met && b.size_met;
  // Meeting the goal outranks size, so a 50 kB result that meets it beats a 30 kB one that does
  // not. When both meet it or both miss it, only size counts, and a tie returns false, which
  // leaves the current holder in place.
  if (a_meets != b_meets) return a_meets;
  return a.bytes.size() < b.bytes.size();
}

Encoding encode_pixels(ImageFormat format, const Image& image, const PixelGoal& goal) {
  if (format == ImageFormat::jpeg) return jpeg_of(image, goal);
  // choose_encoding handles PNG before it would get here, so this stops only a caller that skips
  // that step.
  if (format == ImageFormat::png) throw std::invalid_argument("encode_pixels: PNG goes through pngquant");
  const bool transparent = goal.transparent ? *goal.transparent : has_transparency(image);
  EncodeSettings settings{.quality = goal.quality, .lossless = goal.lossless, .threads = goal.threads,
                          .try_lossless = true, .effort = goal.effort, .library_defaults = false, .transparent = transparent};
  const bool searched = goal.target || goal.max_size;
  if (goal.lossless || !searched) {
    Encoded encoded = encode_as(format, image, settings);
    Encoding e;
    e.bytes = std::move(encoded.bytes);
    e.lossless = encoded.lossless;
    if (!e.lossless) e.quality = goal.quality;
    // Only a lossless request reaches this line with a goal, so the score is set without measuring
    // and target_met keeps its default of true.
    if (searched) e.score = 100.0;
    e.size_met = fits(e.bytes.size(), goal);
    return e;
  }

  // The lossy quality is searched; WebP's lossless form, which no quality
  // changes, is made once and weighed against the answer.
  settings.try_lossless = false;
  const Channels channels = image.channels == 4 ? Channels::keep_alpha : Channels::rgb;
  // One trial of the search: encode at the given quality, then decode again so the result can be
  // scored against the original. The settings are copied for each trial, and the interrupt check
  // at the start lets a long search stop between encodes.
  const Encoder encode = [&](int quality) {
    throw_if_interrupted();
    EncodeSettings at = settings;
    at.quality = quality;
    Candidate candidate;
    candidate.bytes = encode_as(format, image, at).bytes;
    candidate.decoded = decode_as(format, candidate.bytes, channels);
    return candidate;
  };
  const QualityGoal search = quality_goal(goal.target, goal.max_size);
  // Built once from the source image and handed to the search, so that each trial is scored
  // against the same reference.
  const Ssimulacra2 original(image);
  Encoding best = from_search(search_quality(encode, original, search));
  if (format == ImageFormat::webp && (transparent || looks_like_graphic(image))) {
    // The trial encoder above captures these settings by reference, so this may change only after
    // the search has finished; set earlier, it would make the trials lossless too.
    settings.lossless = true;
    throw_if_interrupted();
    Encoding lossless;
    lossless.bytes = encode_as(format, image, settings).bytes;
    lossless.lossless = true;
    lossless.score = 100.0;
    lossless.size_met = fits(lossless.bytes.size(), goal);
    // If the lossy answer misses the target and the lossless one fits the cap, the lossless one
    // wins even when it is larger.
    if (better_than(lossless, best)) best = std::move(lossless);
  }
  return best;
}

std::vector<ImageFormat> formats_for(const PixelJob& job) {
  const Image& image = job.image;
  std::vector<ImageFormat> formats;
  // A format named outright is taken as it is; the checks on side length and transparency below
  // apply only to the automatic choice.
  if (job.format != ImageFormat::automatic) {
    formats = {job.format};
  } else {
    std::vector<ImageFormat> listed;
    for (ImageFormat f : job.formats) {
      // The automatic entry names no encoder, so it is dropped, and a list holding nothing else
      // falls back to the defaults.
      if (f != ImageFormat::automatic) listed.push_back(f);
    }
    if (listed.empty()) {
      listed = looks_like_graphic(image)
                   ? std::vector<ImageFormat>{ImageFormat::avif, ImageFormat::webp, ImageFormat::png}
                   : std::vector<ImageFormat>{ImageFormat::avif, ImageFormat::webp, ImageFormat::jpeg};
    }
    const auto note = [&](std::string text) {
      if (job.notes) job.notes->push_back(std::move(text));
    };
    for (ImageFormat f : listed) {
      // Only the longer side matters, and a side exactly at the limit is accepted.
      if (std::max(image.width, image.height) > format_max_side(f)) {
        note(std::string(format_name(f)) + " passed over: " + pixels_text(image) + " is more than its " +
             std::to_string(format_max_side(f)) + " a side");
      } else {
        formats.push_back(f);
      }
    }
    if (formats.empty()) {
      throw CompressError(ErrorKind::InvalidValue, job.label + "none of the formats tried can hold " + pixels_text(image));
    }
    if (job.transparent) {
      std::vector<ImageFormat> with_alpha;
      for (ImageFormat f : formats) {
        if (format_holds_alpha(f)) {
          with_alpha.push_back(f);
        } else {
          note(std::string(format_name(f)) + " passed over: it holds no transparency");
        }
      }
      // The narrowed list takes over only if something is left in it; otherwise the formats
      // without alpha stay and the warning below applies.
      if (!with_alpha.empty()) formats = std::move(with_alpha);
    }
  }
  if (job.transparent && job.warn &&
      std::any_of(formats.begin(), formats.end(), [](ImageFormat f) { return !format_holds_alpha(f); })) {
    job.warn(job.label + "JPEG holds no transparency; the image is composited over white");
  }
  // The list cannot be empty here, since it holds the one named format or has passed the check
  // above; all_of would answer true for an empty one.
  const bool only_png =
      std::all_of(formats.begin(), formats.end(), [](ImageFormat f) { return f == ImageFormat::png; });
  if (const auto range = job.quality.range(); range && !only_png) {
    throw CompressError(ErrorKind::InvalidValue, "\"(" + std::to_string(range->min) + ", " +
                                                     std::to_string(range->max) +
                                                     ")\": quality parameter type is not supported");
  }
  return formats;
}

std::optional<PixelChoice> choose_encoding(const PixelJob& job, const std::vector<ImageFormat>& formats) {
  const Image& image = job.image;
  PixelGoal goal;
  goal.quality = job.encoder_quality;
  goal.lossless = job.lossless;
  goal.target = job.target;
  goal.max_size = job.max_size;
  goal.threads = job.threads;
  goal.transparent = job.transparent;
  goal.effort = job.effort;
  goal.jpeg_encoder = job.jpeg_encoder;
  // One quality means a different look in each format, so auto at a fixed
  // quality compares them at one look, JPEG's at that quality: each
  // candidate's quality is searched for the score JPEG gets there, and the
  // smallest that looks as good is kept.
  if (job.format == ImageFormat::automatic && !goal.target && !goal.max_size && !goal.lossless &&
      formats.size() > 1) {
    // JPEG's look is measured against the picture JPEG can show, so transparency is composited
    // first and both sides of the score have three channels.
    const Image rgb = job.transparent ? over_white(image) : without_alpha(image);
    // This copy has no target or cap, so the call below makes a single JPEG at the fixed quality
    // instead of starting a search.
    PixelGoal at_quality = goal;
    const Encoding jpeg = named(job, [&] { return encode_pixels(ImageFormat::jpeg, rgb, at_quality); });
    goal.target = named(job, [&] { return ssimulacra2(rgb, decode_jpeg(jpeg.bytes)); });
    if (job.notes) {
      job.notes->push_back("compared at JPEG's look at quality " + std::to_string(goal.quality) + " (score " +
                           format_number("%.2f", *goal.target) + ")");
    }
  }
  // Must come after the block above, which may have set a target: an automatic choice at a fixed
  // quality then counts as searched too.
  const bool searched = goal.target || goal.max_size;
  const bool png_source = job.png_source;

  std::optional<Ssimulacra2> reference;
  // The reference is built on first use and kept, so a run in which no palette result needs a
  // score never pays for it.
  const auto score_of = [&](const std::vector<std::uint8_t>& bytes, ImageFormat format) {
    if (!reference) reference.emplace(named(job, [&] { return Ssimulacra2(image); }));
    return reference->score(decode_as(format, bytes, image.channels == 4 ? Channels::keep_alpha : Channels::rgb));
  };
  std::optional<std::vector<std::uint8_t>> palette_png;
  // A separate flag is needed because an empty result also means that pngquant declined; without
  // it, a decline would run the palette step again for the next format that asks.
  bool palette_run = false;
  const auto palette_result = [&]() -> const std::optional<std::vector<std::uint8_t>>& {
    if (!palette_run) {
      palette_run = true;
      palette_png = job.palette();
    }
    return palette_png;
  };

  // What a candidate made outside the search meets, by its score and size.
  const auto judge = [&](Encoding& e) {
    // The score must be set before judging whenever there is a target, because it is read here
    // without a check.
    if (goal.target) e.target_met = *e.score >= *goal.target;
    if (goal.max_size) e.size_met = e.bytes.size() <= *goal.max_size;
  };
  std::optional<PixelChoice> best;
  const auto consider = [&](ImageFormat format, Encoding&& encoding) {
    // The first candidate is kept even if it misses the goal, so there is an answer whenever
    // anything was encoded. On a tie the earlier format in the list stays.
    if (!best || better_than(encoding, best->encoding)) best = PixelChoice{format, std::move(encoding), {}, false};
  };
  for (ImageFormat format : formats) {
    const auto lossless_png = [&](bool declined) {
      const int png_effort = encoder_efforts(job.effort).png_effort;
      Encoding e;
      e.bytes = named(job, [&] {
        // The profile and EXIF are added to the encoded PNG before packing, so both ways below
        // start from the same complete file.
        const std::vector<std::uint8_t> png =
            with_colour_and_exif(encode_png(image), image.icc_profile, image.metadata.exif);
        return declined ? pack_declined(png, job.source.size(), png_effort, job.keep_metadata)
                        : optimize_png(png, {.effort = png_effort, .keep_metadata = job.keep_metadata});
      });
      e.lossless = true;
      if (searched) e.score = 100.0;
      judge(e);
      consider(ImageFormat::png, std::move(e));
    };
    if (format == ImageFormat::png && job.lossless) {
      lossless_png(false);
      continue;
    }
    if (format == ImageFormat::png) {
      // Without a palette step a lossy PNG cannot be made, so the format yields no candidate.
      if (!job.palette) continue;
      const std::optional<std::vector<std::uint8_t>>& png = palette_result();
      // Asked for alone, a PNG pngquant declines is its pixels without
      // loss, which pay as any result in this format does; among other
      // formats it is no candidate.
      if (!png) {
        if (job.format == ImageFormat::png) lossless_png(true);
        continue;
      }
      Encoding e;
      e.bytes = *png;
      // The palette changes colours, so this score is measured, unlike the fixed 100 of the
      // lossless PNG.
      if (searched) e.score = score_of(e.bytes, ImageFormat::png);
      judge(e);
      consider(format, std::move(e));
      continue;
    }
    // Recompression works from the source file, not from the decoded pixels, so it is skipped
    // after a resize, when the source no longer matches the image to be written.
    if (format == ImageFormat::jxl && job.lossless && is_jpeg_data(job.source) && !job.resized) {
      // The JPEG's own coefficients, and all it takes to give the file back.
      Encoding e;
      e.bytes = named(job, [&] { return recompress_jpeg_to_jxl(job.source, goal.threads, goal.effort); });
      e.lossless = true;
      if (goal.target) e.score = 100.0;
      judge(e);
      consider(format, std::move(e));
      continue;
    }
    consider(format, named(job, [&] { return encode_pixels(format, image, goal); }));
    // A PNG's palette from pngquant often packs smaller without loss than
    // the lossy WebP of its full colours.
    if (format == ImageFormat::webp && job.palette && png_source && !job.lossless &&
        (job.transparent || looks_like_graphic(image))) {
      // Reuses the palette PNG if the PNG step has already made it; a decline just means no second
      // WebP candidate.
      if (const std::optional<std::vector<std::uint8_t>>& png = palette_result()) {
        Image pixels = named(job, [&] { return decode_png(*png, Channels::keep_alpha); });
        // The profile and metadata come from the job's image, so this candidate carries the same
        // ones as the WebP made from the full colours.
        pixels.icc_profile = image.icc_profile;
        pixels.metadata = image.metadata;
        Encoding e;
        e.bytes = named(job, [&] {
          return encode_as(ImageFormat::webp, pixels,
                           EncodeSettings{.quality = goal.quality, .lossless = true, .threads = goal.threads,
                                          .try_lossless = true, .effort = goal.effort, .library_defaults = false,
                                          .transparent = {}})
              .bytes;
        });
        e.lossless = true;
        e.from_palette = true;
        // Lossless here refers to the palette's pixels, so the score is measured against the
        // full-colour image rather than set to 100.
        if (searched) e.score = score_of(e.bytes, ImageFormat::webp);
        judge(e);
        consider(format, std::move(e));
      }
    }
  }
  // Happens when each format was passed over in the loop, as when PNG is among others and pngquant
  // declines it, or when there is no palette step.
  if (!best) return std::nullopt;
  // Pixels are 8-bit here: a 16-bit source loses its low bits in any format
  // but its own, so such a result is not called lossless.
  best->cut_depth = best->encoding.lossless && png_source && png_bit_depth(job.source) == 16;
  // The score compares 8-bit pixels only, so it is withdrawn rather than reported for a result
  // that lost depth.
  if (best->cut_depth) best->encoding.score.reset();
  best->description = best->cut_depth ? std::string(format_name(best->format)) + ", 16 bits cut to 8"
                                      : best->encoding.description(best->format);
  return best;
}

}  // namespace compressor
