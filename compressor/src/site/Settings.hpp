// SPDX-License-Identifier: BSD-3-Clause
#pragma once

// The settings of a variant run as the manifest records them: the run's as a
// whole, and those that shape one variant file, whose hash a rerun compares.

#include <compressor/ImageCompressor.hpp>

#include <cstdint>
#include <map>
#include <string>

namespace compressor::site {

// "widths", "formats", "quality", "target", "max_size", "lossless",
// "keep_metadata", "preserve"; the goals only when set.
std::map<std::string, std::string> run_settings(const CompressOptions& options);
// What shapes one variant: the format asked for (a JPEG made as PNG for its
// transparency still counts as JPEG), its width, and the goals, lossless
// and metadata settings.
std::map<std::string, std::string> variant_settings(ImageFormat asked, std::uint32_t width,
                                                    const CompressOptions& options);

}  // namespace compressor::site
