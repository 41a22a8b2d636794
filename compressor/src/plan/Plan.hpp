// SPDX-License-Identifier: BSD-3-Clause
#pragma once

// The decisions every route makes about one input, each in one place: how
// a result is written over what is already there, and what a result may
// never be written over.

#include <compressor/ImageCompressor.hpp>
#include <compressor/Path.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace compressor {

// How a file is made: pngquant for a PNG, the JPEG encoder and its lossless
// pass for a JPEG, or its decoded pixels into another format.
enum class Route { png, jpeg, pixels };

// The route of fp (by its suffix) into `format`, absent when it keeps its
// own; nothing for a suffix no route takes.
std::optional<Route> route_for(const Path& fp, std::optional<ImageFormat> format);

// fp as its result in `format` is named before the output rules apply: fp
// itself for its own format, else its stem with the format's suffix.
Path named_for(const Path& fp, std::optional<ImageFormat> format);

// Where fp's result in `format` is written (absent or fp's own format: named
// as fp), by the output and force rules.
Path result_path(const Path& fp, std::optional<ImageFormat> format, const CompressOptions& options);

// Variants. The widths made of a source `source_width` wide, in the order
// asked: none wider than the source (those become its width), no repeats;
// the source's own width alone when none is asked for.
std::vector<std::uint32_t> variant_widths(const std::vector<std::uint32_t>& asked, std::uint32_t source_width);
// The formats fp's variants are made in: every one of `formats` with
// every_format, else the format asked for, else fp's own.
std::vector<ImageFormat> variant_formats(const Path& fp, const CompressOptions& options);
// Where fp's variant at `width` in `format` is written: named by the
// options' variant_names in the output folder, or beside fp without one.
// InvalidValue when those names are not usable.
Path variant_path(const Path& fp, std::uint32_t width, ImageFormat format, const CompressOptions& options);
// What two inputs whose variants may share names have in common: the
// output folder and the stem (a width being digits, set off from the stem
// by a non-digit, no name reads as two stems'). A batch runs the inputs of
// one group in walk order, so which one keeps a shared name does not
// depend on timing.
Path variant_group(const Path& fp, const CompressOptions& options);
// Whether the file name `name` is one that `names` gives a variant of an
// input whose stem `known_stem` takes.
bool is_variant_name(std::string_view name, std::string_view names,
                     const std::function<bool(std::string_view)>& known_stem);
// Whether a variant file already there may be replaced: with force, or
// when the last run's manifest says this run wrote it for this input.
bool may_replace_variant(const CompressOptions& options, bool recorded);

// Whether a result of `result_size` bytes is written for a source of
// `source_size`. Over its own input a result must be smaller (pngquant's may
// be equal elsewhere); a JPEG's is written whatever its size elsewhere; one in
// another format must be smaller unless the user named its output file with
// force.
bool pays(Route route, std::uint64_t result_size, std::uint64_t source_size, bool in_place, bool named_file);
// Whether the pixels pngquant declined, packed without loss (pack_declined),
// are written in their source's format: only when smaller, in place or not,
// and whatever the output (an equal PNG of the same pixels gains nothing).
// Made in another format they are that route's result, and pays() decides.
bool declined_pays(std::uint64_t result_size, std::uint64_t source_size);

// An existing file at a result's path is replaced only with force and an
// output the user named (a file, or a folder that then receives results
// under their inputs' names); otherwise the name must still be free.
bool may_replace(const CompressOptions& options);

// Fails when `out` is a symbolic link that leads to the input `fp` while
// the result is in another format: writing it would leave the input's name
// holding an image of another kind, and the input gone.
void check_not_input(const Path& fp, const Path& out);

// Fails for an animated image (PNG, GIF, WebP, JPEG XL) on every route,
// since results are still images and each would keep only its
// first frame. `fp`, when given, names the file in the message.
void refuse_animation(const Path* fp, std::span<const std::uint8_t> source, bool other_format);

// Writes a result at `out` by the replace rule.
void write_result(const Path& out, std::span<const std::uint8_t> bytes, const CompressOptions& options);

}  // namespace compressor
