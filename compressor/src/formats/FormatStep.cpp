// SPDX-License-Identifier: BSD-3-Clause
// The file step for a format other than the file's own: the source is
// decoded once (upright, resized, with the metadata it keeps), each format
// asked for is encoded from those pixels, and the smallest result that meets
// the goal is written, when it is smaller than the source.

#include <compressor/ImageCompressor.hpp>

#include "Driver.hpp"
#include "plan/ResultClaims.hpp"
#include "plan/StepContext.hpp"
#include "png/Pngquant.hpp"
#include "codecs/Formats.hpp"
#include "codecs/PngEncode.hpp"
#include "formats/PixelRoute.hpp"
#include "metadata/MetadataPolicy.hpp"
#include "metric/Ssimulacra2.hpp"
#include "platform/FileSystem.hpp"
#include "plan/Plan.hpp"
#include "platform/FileTimes.hpp"
#include "png/PngChunks.hpp"
#include "png/PngOptimize.hpp"
#include "png/Quantise.hpp"
#include "resize/ResizeRoute.hpp"
#include "target/JpegTarget.hpp"
#include "resize/Resize.hpp"
#include "site/Manifest.hpp"
#include "site/Settings.hpp"
#include "site/Sha256.hpp"

#include <algorithm>
#include <filesystem>
#include <cstdio>
#include <system_error>

namespace compressor {
namespace {

// Makes files in other formats from one source, in two ways. compress_variants plans a set of
// widths and formats, keeps those that the last run's manifest shows to be current, checks the
// names of the rest, and then encodes and writes them. compress_to_format lets choose_encoding
// pick one result and writes it only if it pays. Both refuse animations and apply the metadata
// policy to the decoded pixels before encoding, and both report through the StepContext. PNGs
// reduced by pngquant go through Palette, whose staging folder sits beside the result and is made
// first, so an unwritable target fails early.
TempDir staging_beside(const Path& target) {
  try {
    return TempDir(target.parent());
  } catch (const std::system_error& e) {
    throw std::system_error(e.code(), quoted(target) + ": cannot write");
  }
}

// pngquant on the source's pixels, in a private folder beside the result:
// it reads the file itself when that is a PNG left at its size, else the
// pixels written as a PNG.
class Palette {
 public:
  // png_source must mean a PNG whose pixels are used at their own size. With a resized PNG it must
  // be false, or pngquant would read the file at its old size.
  Palette(const Path& fp, std::span<const std::uint8_t> source, bool png_source, const Image& image,
          const Path& target, bool keep_metadata, int png_effort, StepContext& context)
      : fp_(fp), staging_(staging_beside(target)), keep_metadata_(keep_metadata), png_effort_(png_effort),
        context_(context) {
    // The staging folder already exists here, as a member set up before this body. A throw from
    // this point still destroys it.
    const auto tool = find_pngquant(context.environment);
    if (!tool) throw CompressError(ErrorKind::NotFound, kPngquantMissing);
    tool_ = *tool;
    if (png_source) {
      input_ = fp;
      chunks_.assign(source.begin(), source.end());
    } else {
      // pngquant reads the pixels with their profile; the result gets the
      // profile and the kept Exif back from the same file.
      input_ = staging_.path().join("input.png");
      chunks_ = with_colour_and_exif(encode_png(image), image.icc_profile, image.metadata.exif);
      write_new_file(input_, chunks_);
      // Set whenever input.png was written, even if the source was only converted and kept its
      // size. It stays empty when pngquant reads the source itself.
      resized_ = PixelSize{image.width, image.height};
    }
  }
  // pngquant's result at this quality; nothing when it declines.
  std::optional<std::vector<std::uint8_t>> run(const Quality& quality) const {
    // The input may be the staged PNG, but file and shown keep naming the user's source. The warn
    // callback holds this object, which therefore has to live through the quantise call.
    const QuantiseRun run{.tool = tool_,
                          .file = fp_,
                          .input = input_,
                          .staged = staging_.path().join("result.png"),
                          .shown = fp_,
                          .chunk_source = chunks_,
                          .keep_metadata = keep_metadata_,
                          .resized = resized_,
                          .warn = [this](std::string_view text) { context_.warn(text); },
                          .effort = png_effort_};
    return quantise(run, pngquant_quality_args(quality), true);
  }

 private:
  Path fp_;
  // Holds input.png, when one is needed, and result.png. It lives as long as the Palette, so
  // results are returned as bytes and not as paths into it.
  TempDir staging_;
  bool keep_metadata_;
  int png_effort_;
  std::string tool_;
  Path input_;
  // A whole PNG file, not a list of chunks: the source's bytes, or those written to input.png.
  std::vector<std::uint8_t> chunks_;
  std::optional<PixelSize> resized_;
  // Borrowed; the context must outlive the Palette.
  StepContext& context_;
};

// A variant's path as the manifest names it: relative to its folder.
std::string manifest_name(const Path& folder, const Path& file) {
  // Both paths are made absolute and normalised first, so the spelling does not matter: folder
  // "site" and file "site/img/../a.webp" give "a.webp". The work is on the text alone, so symbolic
  // links are not followed. The generic form has forward slashes on every platform, which keeps
  // manifest entries comparable.
  const std::filesystem::path from = std::filesystem::absolute(folder.fs()).lexically_normal();
  const std::filesystem::path to = std::filesystem::absolute(file.fs()).lexically_normal();
  return to.lexically_relative(from).generic_string();
}

// One variant of the plan: the format asked for and the one it is made in.
struct PlannedVariant {
  ImageFormat asked;
  // Differs from the format asked for when a JPEG is wanted of an image with transparency, which
  // is made as PNG. The path, the encoder and the report follow this one.
  ImageFormat made;
  std::uint32_t width;
  Path path;
  // Taken from the format asked for, even when another is made, so the next run finds the record
  // by the same request.
  std::string settings_hash;
  VariantReport report;
  // False means the file on disk is current and the report is already filled from the manifest.
  bool make = false;
};

// `pixels` (the source at the variant's width) in `format` by the goal.
Encoding encode_variant(const Path& fp, std::span<const std::uint8_t> source, bool at_source_size,
                        const Image& pixels, ImageFormat format, const CompressOptions& options, const PixelGoal& goal,
                        const Path& out, StepContext& context) {
  // Only a goal with a score or size limit needs the PNG branch to measure its result.
  const bool searched = goal.target || goal.max_size;
  const bool keep_metadata = options.metadata.keep_metadata;
  Encoding e;
  // PNG is handled here in full and does not reach encode_pixels. A score or size goal starts no
  // search for it: there is one result, judged afterwards.
  if (format == ImageFormat::png) {
    const int png_effort = encoder_efforts(goal.effort).png_effort;
    const auto as_png = [&] {
      return with_colour_and_exif(encode_png(pixels), pixels.icc_profile, pixels.metadata.exif);
    };
    if (options.lossless) {
      e.bytes = file_named(fp, [&] { return optimize_png(as_png(), {.effort = png_effort, .keep_metadata = keep_metadata}); });
      e.lossless = true;
    } else {
      // pngquant may read the source directly only if its bytes are a PNG and the variant has the
      // source's size. Otherwise the given pixels are staged for it.
      Palette palette(fp, source, at_source_size && is_png_data(source), pixels, out, keep_metadata,
                      encoder_efforts(goal.effort).png_effort, context);
      if (std::optional<std::vector<std::uint8_t>> png = palette.run(options.quality)) {
        e.bytes = std::move(*png);
      } else {
        // pngquant declined; the variant is still written, without loss
        // (a set of variants has no gaps), whatever its size.
        e.bytes = file_named(fp, [&] { return pack_declined(as_png(), source.size(), png_effort, keep_metadata); });
        e.lossless = true;
      }
    }
    if (searched) {
      // A lossless result scores 100 without being measured. A lossy one is decoded with the
      // channel count of the pixels it is compared with.
      e.score = e.lossless ? 100.0 : file_named(fp, [&] {
        return ssimulacra2(pixels, decode_png(e.bytes, pixels.channels == 4 ? Channels::keep_alpha : Channels::rgb));
      });
      // The flags only record the outcome. With a target of 80 and a score of 78.5 the variant is
      // still returned, and the caller warns.
      if (goal.target) e.target_met = *e.score >= *goal.target;
      if (goal.max_size) e.size_met = e.bytes.size() <= *goal.max_size;
    }
    return e;
  }
  // A JPEG source is repacked from its own bytes, not from the decoded pixels. That works only at
  // the source's size, since a resize needs new pixels.
  if (format == ImageFormat::jxl && options.lossless && is_jpeg_data(source) && at_source_size) {
    e.bytes = file_named(fp, [&] { return recompress_jpeg_to_jxl(source, goal.threads, goal.effort); });
    e.lossless = true;
    if (goal.target) e.score = 100.0;
    return e;
  }
  return file_named(fp, [&] { return encode_pixels(format, pixels, goal); });
}

}  // namespace

// Works in stages whose order matters: read and hash the source, plan each variant, check every
// name, and only then encode and write. Conditions that refuse the whole input belong before the
// writing stage, so that it does not leave part of a set behind.
void compress_variants(const Path& fp, const CompressOptions& options, StepContext& context) {
  const MetadataOptions& metadata = options.metadata;
  const std::vector<std::uint8_t> source = read_file(fp);
  refuse_animation(&fp, source, true);
  const std::optional<FileTimes> times = metadata.preserve ? file_times(fp) : std::nullopt;
  // Stored for the next run and compared below with the last run's hash to tell whether the source
  // changed.
  context.result.source_hash = site::sha256_hex(source);
  const std::vector<ImageFormat> asked = variant_formats(fp, options);
  // Tested on the list of formats, before the costly decode.
  if (options.lossless && std::find(asked.begin(), asked.end(), ImageFormat::jpeg) != asked.end()) {
    throw CompressError(ErrorKind::InvalidValue, quoted(fp) + kNoLosslessJpegVariant);
  }
  const bool only_png = std::all_of(asked.begin(), asked.end(), [](ImageFormat f) { return f == ImageFormat::png; });
  // A quality range is accepted only if each format asked for is PNG, the one format here that
  // hands the range on to pngquant. A range with PNG and WebP together is refused.
  if (const auto range = options.quality.range(); range && !only_png) {
    throw CompressError(ErrorKind::InvalidValue, "\"(" + std::to_string(range->min) + ", " +
                                                     std::to_string(range->max) +
                                                     ")\": quality parameter type is not supported");
  }

  // Inputs whose variants may share names (a.png and a.jpg in one folder)
  // go in walk order: the first makes the names they share.
  if (context.claims != nullptr) context.claims->written_before(variant_group(fp, options), context.index);

  // The last run's record of this input, when its bytes are the same: it
  // holds the upright size, so variants up to date need no decoding.
  const site::ManifestInput* recorded = context.previous ? context.previous->find(context.source_key) : nullptr;
  // Null if the source changed or force is set, which makes all variants anew. The plain record
  // stays available, because the ownership check further down must still recognise files from an
  // earlier version of the source.
  const site::ManifestInput* same_source =
      recorded != nullptr && recorded->source_hash == context.result.source_hash && !options.force ? recorded
                                                                                                  : nullptr;
  std::optional<Image> image;
  bool transparent = false;
  // Decodes on first use and then returns the same image. It also sets the transparency flag,
  // which means nothing until this has run.
  const auto decode = [&]() -> const Image& {
    if (!image) {
      image = file_named(fp, [&] { return decode_resized(source, Channels::keep_alpha, {}); });
      apply_metadata_policy(*image, metadata);
      transparent = has_transparency(*image);
    }
    return *image;
  };
  // With a matching record both sizes come from the manifest, and a run with nothing to make never
  // decodes.
  const std::uint32_t source_width = same_source ? same_source->width : decode().width;
  const std::uint32_t source_height = same_source ? same_source->height : decode().height;
  context.result.source_width = source_width;
  context.result.source_height = source_height;

  std::vector<PlannedVariant> plan;
  const auto planned_at = [&](const Path& path) {
    return std::any_of(plan.begin(), plan.end(), [&](const PlannedVariant& p) { return p.path == path; });
  };
  // Widths are the outer loop, so variants of one width stand next to each other in the plan. The
  // encoding loop relies on this to resize once per width.
  for (std::uint32_t width : variant_widths(options.widths, source_width)) {
    for (ImageFormat f : asked) {
      PlannedVariant p{.asked = f, .made = f, .width = width, .path = {},
                       .settings_hash = site::settings_hash(site::variant_settings(f, width, options)),
                       .report = {}, .make = true};
      // Looks for a record with the same settings. Only if the format, path and file all agree is
      // make cleared; each early break leaves it true, and the variant is made again.
      if (same_source != nullptr) {
        for (const site::Variant& v : same_source->variants) {
          if (v.settings_hash != p.settings_hash) continue;
          // A recorded PNG is accepted for any format asked for, because a JPEG request may have
          // been made as PNG. Otherwise the formats must match: a WebP request with a recorded
          // "webp" is reused, with a recorded "jpeg" it is not.
          const std::optional<ImageFormat> made =
              v.format == "png" ? std::optional(ImageFormat::png)
                                : (v.format == format_name(f) ? std::optional(f) : std::nullopt);
          if (!made) break;
          const Path path = variant_path(fp, width, *made, options);
          std::error_code error;
          // The file must be a regular one of the recorded size. Its contents are not read, so an
          // edit that keeps the byte count goes unnoticed. The error code is tested last, after
          // file_size has set it.
          const bool there = file_kind(path) == FileKind::regular &&
                             std::filesystem::file_size(path.fs(), error) == v.bytes && !error;
          // The name built from the present options has to equal the recorded one, so a changed
          // output folder or naming leads to a new file.
          if (manifest_name(context.manifest_folder, path) != v.path || !there) break;
          p.made = *made;
          p.path = path;
          p.make = false;
          p.report = VariantReport{.path = path, .format = v.format, .width = v.width, .height = v.height,
                                   .bytes = v.bytes, .quality = v.quality, .score = v.score,
                                   .settings_hash = v.settings_hash, .up_to_date = true};
          break;
        }
      }
      if (p.make) {
        // Called for its side effect: the next test reads the transparency flag. The path comes
        // after that test, as it depends on the format really made.
        decode();
        if (f == ImageFormat::jpeg && transparent) {
          p.made = ImageFormat::png;
          context.result.notes.push_back("the " + std::to_string(width) +
                                         "-wide jpeg variant is made as png: the image has transparency");
        }
        p.path = variant_path(fp, width, static_cast<ImageFormat>(p.made), options);
      }
      if (planned_at(p.path)) continue;  // a JPEG made as PNG beside the PNG asked for
      plan.push_back(std::move(p));
    }
  }

  // Nothing is written until every name is known to be free or ours to
  // replace, so a refused input leaves no variant half its set.
  for (const PlannedVariant& p : plan) {
    if (context.claims == nullptr) break;
    // One name already written for another input drops the whole set with a warning, not just that
    // variant. The return comes before any report is added, so reused variants are left out as
    // well.
    if (const std::optional<Path> other = context.claims->written_before(p.path, context.index)) {
      context.warn(quoted(fp) + ": " + quoted(p.path) + " was already written for " + quoted(*other) +
                   " in this run; this file gets no variants");
      return;
    }
  }
  for (const PlannedVariant& p : plan) {
    if (!p.make) continue;
    check_not_input(fp, p.path);
    // A file counts as ours if the last record of this input lists its path, whatever the source's
    // hash was then. An existing file is replaced only when may_replace_variant agrees; a free
    // name needs no permission.
    const bool ours = recorded != nullptr &&
                      std::any_of(recorded->variants.begin(), recorded->variants.end(), [&](const site::Variant& v) {
                        return v.path == manifest_name(context.manifest_folder, p.path);
                      });
    if (file_kind(p.path) != FileKind::missing && !may_replace_variant(options, ours)) {
      throw CompressError(ErrorKind::AlreadyExists, quoted(p.path) + ": already exists");
    }
  }

  PixelGoal goal;
  // A single quality of 0, or no single quality at all, leaves the goal's default in place.
  if (const auto single = options.quality.single(); single && *single != 0) goal.quality = *single;
  goal.lossless = options.lossless;
  goal.target = options.target;
  goal.max_size = options.max_size;
  goal.threads = context.threads;
  goal.jpeg_encoder = options.jpeg_encoder;
  goal.effort = options.effort;
  // Each pass handles one run of equal widths. With 640 and 1280 in two formats each, the plan has
  // four entries and the passes cover 0 to 1 and 2 to 3. The entry at first always matches its own
  // width, so every pass moves forward.
  for (std::size_t first = 0; first < plan.size();) {
    const std::uint32_t width = plan[first].width;
    std::size_t end = first;
    while (end < plan.size() && plan[end].width == width) ++end;
    // A width whose variants are all current needs neither decoding nor resizing.
    const bool any = std::any_of(plan.begin() + first, plan.begin() + end, [](const PlannedVariant& p) { return p.make; });
    if (any) {
      const Image& whole = decode();
      std::optional<Image> resized;
      // Images are only made smaller; at the source's width the decoded pixels are used as they
      // are. The resize starts from the full image each time, so losses do not add up from width
      // to width.
      if (width < whole.width) {
        const auto size = fit_inside(whole.width, whole.height, {.width = width});
        resized = file_named(fp, [&] { return resize_image(whole, size.first, size.second); });
        // Changes the Exif of the resized copy only; the full image keeps its own for the widths
        // still to come.
        exif_follows_size(*resized, ResizeBox{.width = width});
      }
      const Image& pixels = resized ? *resized : whole;
      for (std::size_t i = first; i < end; ++i) {
        PlannedVariant& p = plan[i];
        if (!p.make) continue;
        // Not having resized tells encode_variant that the source file itself may be used, for
        // pngquant or for repacking a JPEG as JXL.
        Encoding e = encode_variant(fp, source, !resized, pixels, p.made, options, goal, p.path,
                                    context);
        const std::string label = std::to_string(width) + "-wide " + std::string(format_name(p.made)) + " variant";
        // Only a warning: the variant is written all the same, so that the set stays complete.
        // compress_to_format drops such a result.
        if (e.bytes.size() >= source.size()) {
          context.warn(quoted(fp) + ": its " + label + " (" + std::to_string(e.bytes.size()) +
                       " bytes) is not smaller than the source (" + std::to_string(source.size()) + " bytes)");
        }
        if (options.target || options.max_size) {
          // Built only to word the warning, hence the empty bytes and zero encodes. A missing
          // quality stands as 100 and a missing score as 0.
          SearchResult reached{.quality = e.quality.value_or(100), .score = e.score.value_or(0), .bytes = {},
                               .target_met = e.target_met, .size_met = e.size_met, .encodes = 0};
          if (auto text = shortfall_text(reached, options.target, options.max_size)) {
            context.warn(quoted(fp) + ": the " + label + ": " + *text);
          }
        }
        if (file_kind(p.path) != FileKind::missing) {
          write_file_replacing(p.path, e.bytes);
        } else {
          write_new_file(p.path, e.bytes);
        }
        // Has to follow the write, which would otherwise set a new modification time.
        if (times) set_file_times(p.path, *times);
        // Width and height come from the pixels encoded, and the format is the one made, so the
        // next run can compare the record with the file.
        p.report = VariantReport{.path = p.path, .format = std::string(format_name(p.made)), .width = pixels.width,
                                 .height = pixels.height, .bytes = e.bytes.size(), .quality = e.quality,
                                 .score = e.score, .settings_hash = p.settings_hash, .up_to_date = false};
      }
    }
    first = end;
  }
  // Reused variants pass through here too, in plan order, so the result lists the full set and not
  // just the files written now.
  for (PlannedVariant& p : plan) {
    result_written(context, p.path);
    context.result.variants.push_back(std::move(p.report));
  }
  // The result has room for one output path; the last variant in the plan stands for the set.
  if (!context.result.variants.empty()) context.result.output = context.result.variants.back().path;
}

// The caller must have set a format, which is dereferenced when the job is built. Returning early
// with a warning, instead of throwing, means that the input was fine but no file was written.
void compress_to_format(const Path& fp, const CompressOptions& options, StepContext& context) {
  // Only a JPEG's own coefficients go into JPEG without loss, and a JPEG
  // takes the JPEG route.
  if (options.lossless && options.format == ImageFormat::jpeg) {
    throw CompressError(ErrorKind::InvalidValue, quoted(fp) + kNoLosslessJpeg);
  }
  const MetadataOptions& metadata = options.metadata;
  encoder_efforts(options.effort);  // a bad effort fails before any work
  const bool png_source = is_png_suffix(to_lower(fp.suffix()));
  const std::vector<std::uint8_t> source = read_file(fp);
  const std::optional<FileTimes> times = metadata.preserve ? file_times(fp) : std::nullopt;

  refuse_animation(&fp, source, true);
  // Decoding also resizes, so everything after it, the transparency test included, sees the final
  // pixels.
  Image image =
      file_named(fp, [&] { return decode_resized(source, Channels::keep_alpha, resize_request(options.resize)); });
  apply_metadata_policy(image, metadata);
  exif_follows_size(image, options.resize);

  PixelJob job{.image = image,
               .source = source,
               .png_source = png_source,
               .label = quoted(fp) + ": ",
               .format = *options.format,
               .formats = options.formats,
               .quality = options.quality,
               .encoder_quality = 80,
               .lossless = options.lossless,
               .target = options.target,
               .max_size = options.max_size,
               .threads = context.threads,
               .keep_metadata = metadata.keep_metadata,
               .resized = !options.resize.empty(),
               .transparent = has_transparency(image),
               .palette = {},
               .notes = &context.result.notes,
               .warn = [&](std::string_view text) { context.warn(text); },
               .effort = options.effort,
               .jpeg_encoder = options.jpeg_encoder};
  // The 80 set above remains when the quality is 0 or is not a single number.
  if (const auto single = options.quality.single(); single && *single != 0) job.encoder_quality = *single;
  const std::vector<ImageFormat> formats = formats_for(job);
  // Where the result of each format would go; results land in one folder.
  const Path first_out = result_path(fp, formats.front(), options);
  // Set after the job is built because it needs the first result path. The Palette is made only
  // when this is called and goes away with its staging folder on return; only the bytes come back.
  // It refers to locals of this function, so it must not be called after the function ends.
  job.palette = [&] {
    // The source file goes to pngquant directly only if it has a PNG suffix and no resize was
    // asked for.
    Palette p(fp, source, png_source && options.resize.empty(), image, first_out, metadata.keep_metadata,
              encoder_efforts(options.effort).png_effort, context);
    return p.run(options.quality);
  };
  std::optional<PixelChoice> best = choose_encoding(job, formats);
  if (!best) {
    // No format asked for gave a result.
    context.warn(quoted(fp) + kNotGenerated);
    return;
  }
  const ImageFormat format = best->format;
  // These references point into the chosen result, which must stay unchanged to the end of the
  // function.
  const Encoding& result = best->encoding;
  const bool cut_depth = best->cut_depth;
  const std::string& description = best->description;
  const Path out =
      formats.size() == 1 ? first_out
                          : result_path(fp, format, options);
  // Only an output file the user named with force takes a result that does
  // not pay.
  const bool named_file = options.force && options.output && !is_directory(*options.output);
  // A result that does not pay ends the step here, before the depth and target warnings, which
  // would describe a file that does not exist. The exception needs force and an output path that
  // is not a folder.
  if (!pays(Route::pixels, result.bytes.size(), source.size(), false, named_file)) {
    context.warn(quoted(fp) + ": the " + description + " result (" + std::to_string(result.bytes.size()) +
         " bytes) is not smaller than the source (" + std::to_string(source.size()) + " bytes); nothing was written");
    return;
  }
  if (cut_depth) {
    context.warn(quoted(fp) + ": the " + std::string(format_name(format)) +
         " result keeps 8 of the 16 bits of each sample; it is not lossless");
  }
  if (options.target || options.max_size) {
    // Missing values are filled in as for variants: quality 100, score 0. Falling short of the
    // goal gives a warning, and the file is still written.
    SearchResult reached{.quality = result.quality.value_or(100), .score = result.score.value_or(0),
                         .bytes = result.bytes, .target_met = result.target_met, .size_met = result.size_met,
                         .encodes = 0};
    if (auto text = shortfall_text(reached, options.target, options.max_size)) {
      context.warn(quoted(fp) + ": " + description + ": " + *text);
    }
  }
  // Both checks come before the write. may_write_result can refuse by returning false, and the
  // step then ends without recording an output.
  check_not_input(fp, out);
  if (!may_write_result(context, out)) return;
  write_result(out, result.bytes, options);
  // Set after the write, so that the source's times are the ones that remain.
  if (times) set_file_times(out, *times);
  // From here on the file exists; quality, score, encoding and output are recorded only for a
  // result that was written.
  result_written(context, out);
  context.result.quality = result.quality;
  context.result.score = result.score;
  // A JPEG's encoder is told only here: the warnings keep the format's name.
  context.result.encoding =
      format == ImageFormat::jpeg ? description + " " + std::string(jpeg_encoder_name(result.jpeg_encoder)) : description;
  context.result.output = out;
}

}  // namespace compressor
