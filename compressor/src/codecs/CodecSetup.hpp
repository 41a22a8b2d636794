// SPDX-License-Identifier: BSD-3-Clause
#pragma once

namespace compressor {

// Runs the codecs once on a tiny image, so their one-time set-up (mozjpeg's
// SIMD detection writes a static without a lock) is done before threads use
// them. Cheap after the first call.
void prepare_codecs();

}  // namespace compressor
