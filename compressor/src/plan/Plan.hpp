// SPDX-License-Identifier: BSD-3-Clause
#pragma once

// The decisions every route makes about one input, each in one place: how
// a result is written over what is already there, and what a result may
// never be written over.

#include <compressor/ImageCompressor.hpp>
#include <compressor/Path.hpp>

#include <cstdint>
#include <span>

namespace compressor {

// An existing file at a result's path is replaced only with force and an
// output the user named (a file, or a folder that then receives results
// under their inputs' names); otherwise the name must still be free.
bool may_replace(const CompressOptions& options);

// Fails when `out` is a symbolic link that leads to the input `fp` while
// the result is in another format: writing it would leave the input's name
// holding an image of another kind, and the input gone.
void check_not_input(const Path& fp, const Path& out);

// Fails for an animated PNG on every route, since each would keep only its
// first frame. `fp`, when given, names the file in the message.
void refuse_animation(const Path* fp, std::span<const std::uint8_t> source, bool other_format);

// Writes a result at `out` by the replace rule.
void write_result(const Path& out, std::span<const std::uint8_t> bytes, const CompressOptions& options);

}  // namespace compressor
