// SPDX-License-Identifier: BSD-3-Clause
#include "codecs/PngDecodeExtras.hpp"

#include <string_view>
#include <vector>

#include "codecs/Gamma.hpp"
#include "metadata/Metadata.hpp"
#include "metadata/MetadataPolicy.hpp"

namespace compressor {

// Works from libspng's getters, which return 0 only when the chunk is there, so a file without
// these chunks leaves the image as it is.
void apply_png_extras(spng_ctx* ctx, Image& image) {
  double gamma = 0;
  std::uint8_t intent = 0;
  spng_iccp iccp{};
  // gamma_to_apply in PngDecodeRows.cpp tests the same three chunks to decide in_order, so the two
  // conditions must change together.
  if (spng_get_gama(ctx, &gamma) == 0 && spng_get_srgb(ctx, &intent) != 0 && spng_get_iccp(ctx, &iccp) != 0) {
    apply_file_gamma(image, gamma);
  }

  spng_exif exif{};
  if (spng_get_exif(ctx, &exif) == 0) {
    image.metadata.exif =
        exif_without_thumbnail({reinterpret_cast<const std::uint8_t*>(exif.data), exif.length}, true);
  }
  std::uint32_t count = 0;
  // With a null array the call only reports the count, which sizes the vector for the second call.
  if (spng_get_text(ctx, nullptr, &count) != 0 || count == 0) return;
  std::vector<spng_text> texts(count);
  if (spng_get_text(ctx, texts.data(), &count) != 0) return;
  for (const spng_text& t : texts) {
    const auto* text = reinterpret_cast<const std::uint8_t*>(t.text);
    if (text == nullptr) continue;
    const std::string_view keyword = t.keyword;
    // The first non-empty XMP packet is kept; later ones are dropped.
    if (keyword == kPngXmpKeyword && t.type == SPNG_ITXT && image.metadata.xmp.empty()) {
      image.metadata.xmp.assign(text, text + t.length);
    } else if (keyword == kPngCommentKeyword) {
      image.metadata.comments.emplace_back(text, text + t.length);
    }
  }
}

}  // namespace compressor
