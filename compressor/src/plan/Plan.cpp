// SPDX-License-Identifier: BSD-3-Clause
#include "plan/Plan.hpp"

#include "Driver.hpp"
#include "codecs/Codecs.hpp"
#include "codecs/Formats.hpp"
#include "codecs/InputFormats.hpp"
#include "platform/FileSystem.hpp"
#include "png/PngChunks.hpp"

#include <algorithm>
#include <functional>

namespace compressor {

// Without a format asked for, only the names is_image_name takes count. With one, the suffix of
// another readable format counts too, except that a walk passes over WebP, AVIF and JPEG XL files.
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
  // Only PNG and JPEG suffixes get this far, so a file that keeps its own route and is not a PNG
  // must be a JPEG.
  if (takes_own_route(fp, format)) return png ? Route::png : Route::jpeg;
  return Route::pixels;
}

Path named_for(const Path& fp, std::optional<ImageFormat> format) {
  // *format is read without a check, which relies on takes_own_route holding whenever format is
  // absent.
  return takes_own_route(fp, format) ? fp : named_as(fp, *format);
}

Path result_path(const Path& fp, std::optional<ImageFormat> format, const CompressOptions& options) {
  return optimize_output_path(named_for(fp, format), options.output, options.force);
}

std::vector<std::uint32_t> variant_widths(const std::vector<std::uint32_t>& asked, std::uint32_t source_width) {
  std::vector<std::uint32_t> widths;
  for (std::uint32_t w : asked) {
    // Clamping comes before the search for repeats, so several widths beyond the source collapse
    // into one: 400, 1600 and 2000 asked of a source 1000 wide give 400 and 1000.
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
      // `automatic` names no format to write, so it is dropped here. A list holding nothing else
      // leaves `formats` empty and falls through to the single-format choice below.
      if (f != ImageFormat::automatic && std::find(formats.begin(), formats.end(), f) == formats.end()) {
        formats.push_back(f);
      }
    }
    if (!formats.empty()) return formats;
  }
  if (options.format && *options.format != ImageFormat::automatic) return {*options.format};
  // Any suffix other than PNG's ends up as JPEG, so a WebP input with no format asked for gets
  // JPEG variants.
  return {is_png_suffix(to_lower(fp.suffix())) ? ImageFormat::png : ImageFormat::jpeg};
}

namespace {

// The order matters: name_tokens indexes its counts by these values and reads stem, width and ext
// as 1, 2 and 3.
enum class NamePart { literal, stem, width, ext };
struct NameToken {
  NamePart part;
  std::string text;  // a literal's characters
};

// The extensions reads_as accepts for {ext}, without their dot. A format whose suffix is not
// listed here would be written by variant_path but not recognised by is_variant_name.
constexpr std::string_view kVariantExts[] = {"jpg", "png", "webp", "avif", "jxl"};

// The template in pieces; `fault` says why it is not usable, if it is not.
std::vector<NameToken> name_tokens(std::string_view names, std::string& fault) {
  const std::string shown = "\"" + std::string(names) + "\"";
  std::vector<NameToken> tokens;
  int counts[4] = {};
  for (std::size_t i = 0; i < names.size();) {
    if (names[i] == '/') {
      fault = shown + " names a file, not a folder: it cannot hold \"/\"";
      return {};
    }
    if (names[i] == '{' || names[i] == '}') {
      const std::size_t close = names.find('}', i);
      // An unclosed "{" takes the rest of the template as its field, and a stray "}" finds itself
      // and becomes a field of one character. Neither matches a known field, so both are reported
      // as faults.
      const std::string_view field = names.substr(i, close == std::string_view::npos ? close : close + 1 - i);
      const NamePart part = field == "{stem}" ? NamePart::stem
                            : field == "{width}" ? NamePart::width
                            : field == "{ext}" ? NamePart::ext
                                               : NamePart::literal;
      if (part == NamePart::literal) {
        fault = "\"" + std::string(field) + "\" in " + shown + " is not one of {stem}, {width} and {ext}";
        return {};
      }
      ++counts[static_cast<int>(part)];
      tokens.push_back({part, {}});
      i += field.size();
      continue;
    }
    // Neighbouring characters join one literal, so no literal is empty and no two stand side by
    // side. The digit check below depends on this, as it looks past one literal at most.
    if (tokens.empty() || tokens.back().part != NamePart::literal) tokens.push_back({NamePart::literal, {}});
    tokens.back().text += names[i++];
  }
  if (counts[1] != 1 || counts[2] != 1 || counts[3] != 1) {
    fault = shown + " must hold each of {stem}, {width} and {ext} once";
    return {};
  }
  // A width is digits: with a non-digit between it and the stem, every name
  // has one reading, so two inputs' variants cannot share a name.
  for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
    const NamePart a = tokens[i].part;
    // The part that follows tokens[i], looking through a literal between them: in
    // "{stem}-{width}.{ext}" the stem pairs with the width, and `between` is "-".
    const NamePart b = i + 2 < tokens.size() && tokens[i + 1].part == NamePart::literal ? tokens[i + 2].part
                                                                                         : tokens[i + 1].part;
    const bool pair = (a == NamePart::stem && b == NamePart::width) || (a == NamePart::width && b == NamePart::stem);
    const std::string& between = tokens[i + 1].part == NamePart::literal ? tokens[i + 1].text : std::string();
    // all_of holds for an empty string, so "{stem}{width}" is refused as well. With
    // "{stem}2{width}", stem "a" at width 2400 and stem "a2" at width 400 would both be named
    // "a22400".
    if (pair && std::all_of(between.begin(), between.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      fault = shown + " needs something other than a digit between {stem} and {width}";
      return {};
    }
  }
  return tokens;
}

std::vector<NameToken> usable_name_tokens(std::string_view names) {
  std::string fault;
  std::vector<NameToken> tokens = name_tokens(names, fault);
  if (!fault.empty()) throw CompressError(ErrorKind::InvalidValue, "variant names: " + fault);
  return tokens;
}

// Values go in as they are and are not read again for fields, which lets variant_group pass
// "{width}" and "{ext}" as their own values.
std::string fill_names(const std::vector<NameToken>& tokens, std::string_view stem, std::string_view width,
                       std::string_view ext) {
  std::string name;
  for (const NameToken& t : tokens) {
    switch (t.part) {
      case NamePart::literal: name += t.text; break;
      case NamePart::stem: name += stem; break;
      case NamePart::width: name += width; break;
      case NamePart::ext: name += ext; break;
    }
  }
  return name;
}

// Whether `name` reads as the template at tokens[i...] with some stem that
// `known` takes.
bool reads_as(const std::vector<NameToken>& tokens, std::size_t i, std::string_view name,
              const std::function<bool(std::string_view)>& known) {
  // The template is used up, so the name matches only if nothing of it is left over.
  if (i == tokens.size()) return name.empty();
  const NameToken& t = tokens[i];
  switch (t.part) {
    case NamePart::literal:
      return name.starts_with(t.text) && reads_as(tokens, i + 1, name.substr(t.text.size()), known);
    case NamePart::ext:
      return std::any_of(std::begin(kVariantExts), std::end(kVariantExts), [&](std::string_view ext) {
        return name.starts_with(ext) && reads_as(tokens, i + 1, name.substr(ext.size()), known);
      });
    case NamePart::width:
      // Tries ever longer runs of digits until the rest of the name fits. A leading zero is
      // refused because std::to_string writes none for a positive width.
      for (std::size_t n = 1; n <= name.size() && name[n - 1] >= '0' && name[n - 1] <= '9'; ++n) {
        if (name[0] != '0' && reads_as(tokens, i + 1, name.substr(n), known)) return true;
      }
      return false;
    case NamePart::stem:
      // Stems are tried shortest first, and `known` may be asked about several prefixes of one
      // name. For "a-b-400.webp" under "{stem}-{width}.{ext}", stem "a" fails because "b" is no
      // width, and "a-b" fits if it is known.
      for (std::size_t n = 1; n <= name.size(); ++n) {
        if (known(name.substr(0, n)) && reads_as(tokens, i + 1, name.substr(n), known)) return true;
      }
      return false;
  }
  return false;
}

}  // namespace

std::optional<std::string> variant_names_fault(std::string_view names) {
  std::string fault;
  name_tokens(names, fault);
  if (fault.empty()) return std::nullopt;
  return fault;
}

Path variant_path(const Path& fp, std::uint32_t width, ImageFormat format, const CompressOptions& options) {
  const Path folder = options.output ? *options.output : fp.parent();
  // substr(1) drops the suffix's leading dot, since the template supplies its own text before
  // {ext}.
  return folder.join(fill_names(usable_name_tokens(options.variant_names), fp.stem(), std::to_string(width),
                                format_suffix(format).substr(1)));
}

Path variant_group(const Path& fp, const CompressOptions& options) {
  const Path folder = options.output ? *options.output : fp.parent();
  // The fields stay unfilled, so this path is a key to compare and not a file to write: photo.jpg
  // and photo.png in one folder both give "photo-{width}.{ext}" under "{stem}-{width}.{ext}".
  return folder.join(fill_names(usable_name_tokens(options.variant_names), fp.stem(), "{width}", "{ext}"));
}

bool is_variant_name(std::string_view name, std::string_view names,
                     const std::function<bool(std::string_view)>& known_stem) {
  std::string fault;
  const std::vector<NameToken> tokens = name_tokens(names, fault);
  // An unusable template matches no name here, where variant_path and variant_group throw for it.
  return fault.empty() && reads_as(tokens, 0, name, known_stem);
}

bool may_replace_variant(const CompressOptions& options, bool recorded) { return options.force || recorded; }

// At equal sizes a PNG is written only away from its input, a JPEG likewise, and a result in
// another format only when named_file is set. That last case does not look at in_place.
bool pays(Route route, std::uint64_t result_size, std::uint64_t source_size, bool in_place, bool named_file) {
  switch (route) {
    case Route::png: return result_size < source_size || (result_size == source_size && !in_place);
    case Route::jpeg: return !in_place || result_size < source_size;
    case Route::pixels: return result_size < source_size || named_file;
  }
  return false;
}

bool declined_pays(std::uint64_t result_size, std::uint64_t source_size) { return result_size < source_size; }

bool may_replace(const CompressOptions& options) { return options.force && options.output.has_value(); }

void check_not_input(const Path& fp, const Path& out) {
  // Only a write through a symbolic link reaches the input: a hard link's
  // name is replaced, not written into.
  const Path target = final_target(out);
  // A target equal to `out` means no link was followed, so such a path passes here even if it is
  // the input's own.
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
  // Animated PNGs are told apart by their acTL chunk, the animation control chunk, and get a
  // message that depends on other_format. Data whose chunks cannot be read raises no error here.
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
  // Force without a named output still takes the new-file branch, as may_replace needs both.
  if (may_replace(options)) {
    write_file_replacing(out, bytes);
  } else {
    write_new_file(out, bytes);
  }
}

}  // namespace compressor
