// SPDX-License-Identifier: BSD-3-Clause
#include "metadata/MetadataPolicy.hpp"

#include "codecs/ColorTransform.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

#include "platform/FileSystem.hpp"
#include "metadata/Metadata.hpp"
#include "png/PngChunks.hpp"

namespace compressor {
namespace {

// The tags that open each kind of marker, their NULs included.
constexpr std::string_view kExifTag{"Exif\0\0", 6};
// The lengths are spelled out because a string_view made from the literal alone would stop at its
// first NUL: here 28 characters and one NUL make 29.
constexpr std::string_view kXmpTag{"http://ns.adobe.com/xap/1.0/\0", 29};
constexpr std::string_view kExtendedXmpTag{"http://ns.adobe.com/xmp/extension/\0", 35};
constexpr std::string_view kPhotoshopTag{"Photoshop 3.0\0", 14};
// A marker's payload after its two length bytes.
constexpr std::size_t kMaxMarkerData = 65533;

// The size is compared first, so memcmp never reads past a payload shorter than the tag.
bool starts_with(std::span<const std::uint8_t> data, std::string_view tag) {
  return data.size() >= tag.size() && std::memcmp(data.data(), tag.data(), tag.size()) == 0;
}

// Reads a big-endian number of at most four bytes; the bytes 04 0C give 0x040C. It checks no
// bounds, so callers must first make sure that `at + bytes` lies inside the data.
std::uint32_t be(std::span<const std::uint8_t> data, std::size_t at, int bytes) {
  std::uint32_t value = 0;
  for (int i = 0; i < bytes; ++i) value = value << 8 | data[at + static_cast<std::size_t>(i)];
  return value;
}

// An APP13 payload without the thumbnail resources Photoshop keeps beside
// the IPTC record; nothing when the resources cannot be read.
std::optional<std::vector<std::uint8_t>> photoshop_without_thumbnail(std::span<const std::uint8_t> app13) {
  // Needs a payload that opens with the Photoshop tag; jpeg_metadata tests this before it calls.
  std::vector<std::uint8_t> out(app13.begin(), app13.begin() + kPhotoshopTag.size());
  std::size_t pos = kPhotoshopTag.size();
  while (pos < app13.size()) {
    // "8BIM", the resource id, a Pascal name padded to even length, the data
    // size and the data, padded to even length.
    if (app13.size() - pos < 7 || std::memcmp(app13.data() + pos, "8BIM", 4) != 0) return std::nullopt;
    const std::uint32_t id = be(app13, pos + 4, 2);
    // The length byte and the name together, rounded up to even: an empty name takes 2 bytes, one
    // of 3 letters takes 4, one of 4 letters takes 6.
    const std::size_t name = (std::size_t{app13[pos + 6]} + 2) & ~std::size_t{1};
    const std::size_t size_at = pos + 6 + name;
    if (size_at + 4 > app13.size()) return std::nullopt;
    const std::size_t size = be(app13, size_at, 4);
    const std::size_t padded = size + (size & 1);
    if (padded > app13.size() - size_at - 4) {
      // The last resource may leave out its padding byte.
      if (size != app13.size() - size_at - 4) return std::nullopt;
    }
    // Data of 5 bytes that ends the payload without padding has `padded` at 6, one byte past the
    // end; the minimum keeps the copy and `pos` inside the payload.
    const std::size_t end = std::min(app13.size(), size_at + 4 + padded);
    constexpr std::uint32_t kThumbnail = 0x040C, kOldThumbnail = 0x0409;
    // A kept resource is copied whole, header and padding included, so the rest stays byte for
    // byte and in order.
    if (id != kThumbnail && id != kOldThumbnail) out.insert(out.end(), app13.begin() + pos, app13.begin() + end);
    pos = end;
  }
  return out;
}

std::vector<std::uint8_t> tagged(std::string_view tag, std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> out(tag.begin(), tag.end());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

}  // namespace

// With keep_metadata set, nothing changes, an sRGB profile included. Otherwise any other profile
// still stays, as the pixels' colours depend on it.
void apply_metadata_policy(Image& image, const MetadataOptions& options) {
  if (options.keep_metadata) return;
  image.metadata = {};
  // An sRGB profile describes what no profile means: its 3 KB are most of
  // a small web image's bytes.
  if (is_srgb_icc_profile(image.icc_profile)) image.icc_profile.clear();
}

bool rewrite_png_result(std::span<const std::uint8_t> source, const Path& result, bool keep_metadata,
                        std::optional<PixelSize> resized) {
  const std::vector<std::uint8_t> written = read_file(result);
  const auto rewritten = png_result_to_policy(source, written, keep_metadata, resized);
  if (!rewritten) return true;
  // Tested before anything is written, so a false return leaves the file untouched. A result of
  // exactly the source's size is accepted.
  if (rewritten->size() > source.size()) return false;
  if (*rewritten != written) write_file_replacing(result, *rewritten);
  return true;
}

ImageMetadata jpeg_metadata(std::span<const JpegMarker> markers) {
  ImageMetadata metadata;
  // The first Exif marker counts even when its block proves malformed and leaves `exif` empty;
  // later ones are then passed over. For XMP, the first packet that isn't empty wins.
  bool exif_seen = false;
  for (const JpegMarker& m : markers) {
    if (m.code == kJpegApp1 && starts_with(m.data, kExifTag) && !exif_seen) {
      exif_seen = true;
      metadata.exif = exif_without_thumbnail(m.data.subspan(kExifTag.size()), true);
    } else if (m.code == kJpegApp1 && starts_with(m.data, kXmpTag) && metadata.xmp.empty()) {
      const auto packet = m.data.subspan(kXmpTag.size());
      metadata.xmp.assign(packet.begin(), packet.end());
    } else if (m.code == kJpegApp1 && starts_with(m.data, kExtendedXmpTag)) {
      // Stored with its tag, as are the Photoshop resources, whereas Exif and XMP lose theirs
      // above. jpeg_metadata_markers relies on this when it decides which tags to put back.
      metadata.extended_xmp.emplace_back(m.data.begin(), m.data.end());
    } else if (m.code == kJpegApp13 && starts_with(m.data, kPhotoshopTag)) {
      if (auto resources = photoshop_without_thumbnail(m.data)) metadata.photoshop.push_back(std::move(*resources));
    } else if (m.code == kJpegCom) {
      metadata.comments.emplace_back(m.data.begin(), m.data.end());
    }
  }
  return metadata;
}

std::vector<OwnedJpegMarker> jpeg_metadata_markers(const ImageMetadata& metadata) {
  std::vector<OwnedJpegMarker> markers;
  const auto add = [&](int code, std::vector<std::uint8_t> data) {
    // The limit counts the tag too: an Exif block fits up to 65527 bytes beside its 6-byte tag.
    // Anything larger is dropped whole, since a cut block would be broken.
    if (!data.empty() && data.size() <= kMaxMarkerData) markers.push_back({code, std::move(data)});
  };
  if (!metadata.exif.empty()) add(kJpegApp1, tagged(kExifTag, metadata.exif));
  if (!metadata.xmp.empty()) add(kJpegApp1, tagged(kXmpTag, metadata.xmp));
  for (const auto& segment : metadata.extended_xmp) add(kJpegApp1, segment);
  for (const auto& resources : metadata.photoshop) add(kJpegApp13, resources);
  // A comment longer than one marker goes on in the next.
  for (const auto& comment : metadata.comments) {
    // A comment of 70000 bytes becomes markers of 65533 and 4467 bytes, which jpeg_metadata would
    // read back as two comments. An empty one writes no marker.
    for (std::size_t at = 0; at < comment.size(); at += kMaxMarkerData) {
      const std::size_t n = std::min(kMaxMarkerData, comment.size() - at);
      add(kJpegCom, {comment.begin() + static_cast<std::ptrdiff_t>(at),
                     comment.begin() + static_cast<std::ptrdiff_t>(at + n)});
    }
  }
  return markers;
}

// The APP1 and APP13 codes alone don't tell what a marker holds, so the tag must match as well; a
// comment has no tag and is known by its code.
bool is_metadata_marker(const JpegMarker& marker) {
  return (marker.code == kJpegApp1 && (starts_with(marker.data, kExifTag) || starts_with(marker.data, kXmpTag) ||
                                       starts_with(marker.data, kExtendedXmpTag))) ||
         (marker.code == kJpegApp13 && starts_with(marker.data, kPhotoshopTag)) || marker.code == kJpegCom;
}

}  // namespace compressor
