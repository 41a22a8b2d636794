// SPDX-License-Identifier: BSD-3-Clause
#include "metadata/Metadata.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

namespace compressor {
namespace {

// Bounds-checked reads of a TIFF block in either byte order.
class TiffReader {
 public:
  explicit TiffReader(std::span<const std::uint8_t> data) : data_(data) {}
  bool has(std::size_t offset, std::size_t size) const { return offset <= data_.size() && size <= data_.size() - offset; }
  bool little_endian = true;
  std::uint16_t u16(std::size_t at) const {
    return little_endian ? static_cast<std::uint16_t>(data_[at] | data_[at + 1] << 8)
                         : static_cast<std::uint16_t>(data_[at] << 8 | data_[at + 1]);
  }
  std::uint32_t u32(std::size_t at) const {
    return little_endian ? static_cast<std::uint32_t>(u16(at) | static_cast<std::uint32_t>(u16(at + 2)) << 16)
                         : static_cast<std::uint32_t>(static_cast<std::uint32_t>(u16(at)) << 16 | u16(at + 2));
  }
  std::span<const std::uint8_t> data() const { return data_; }
  // Reads the byte order and checks the magic number.
  bool read_header() {
    if (!has(0, 8)) return false;
    if (data_[0] == 'I' && data_[1] == 'I') {
      little_endian = true;
    } else if (data_[0] == 'M' && data_[1] == 'M') {
      little_endian = false;
    } else {
      return false;
    }
    return u16(2) == 42;
  }
  void put_u16(std::vector<std::uint8_t>& out, std::size_t at, std::uint16_t value) const {
    out[at + (little_endian ? 0 : 1)] = static_cast<std::uint8_t>(value);
    out[at + (little_endian ? 1 : 0)] = static_cast<std::uint8_t>(value >> 8);
  }
  void put_u32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t value) const {
    put_u16(out, at + (little_endian ? 0 : 2), static_cast<std::uint16_t>(value));
    put_u16(out, at + (little_endian ? 2 : 0), static_cast<std::uint16_t>(value >> 16));
  }

 private:
  std::span<const std::uint8_t> data_;
};

constexpr std::uint16_t kOrientationTag = 0x0112;
constexpr std::uint16_t kShort = 3;
constexpr std::uint16_t kLong = 4;

}  // namespace

int exif_orientation(std::span<const std::uint8_t> tiff) {
  TiffReader r(tiff);
  if (!r.read_header()) return 1;
  const std::size_t ifd = r.u32(4);
  if (!r.has(ifd, 2)) return 1;
  const std::size_t count = r.u16(ifd);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t entry = ifd + 2 + i * 12;
    if (!r.has(entry, 12)) return 1;
    if (r.u16(entry) != kOrientationTag) continue;
    if (r.u16(entry + 2) != kShort || r.u32(entry + 4) < 1) return 1;
    const int value = r.u16(entry + 8);
    return value >= 1 && value <= 8 ? value : 1;
  }
  return 1;
}

namespace {

struct ByteRange {
  std::size_t begin = 0;
  std::size_t end = 0;
};

std::size_t tiff_type_size(std::uint16_t type) {
  switch (type) {
    case 1: case 2: case 6: case 7: return 1;    // bytes, text, undefined
    case 3: case 8: return 2;                    // shorts
    case 4: case 9: case 11: case 13: return 4;  // longs, floats, directory offsets
    case 5: case 10: case 12: return 8;          // rationals, doubles
    default: return 0;
  }
}

// Where the values of the entry at `entry` lie: inline when they fit its
// four value bytes, else at the offset those bytes hold.
std::optional<ByteRange> value_range(const TiffReader& r, std::size_t entry) {
  const std::uint64_t size = std::uint64_t{tiff_type_size(r.u16(entry + 2))} * r.u32(entry + 4);
  if (size <= 4) return ByteRange{entry + 8, entry + 8 + static_cast<std::size_t>(size)};
  const std::size_t offset = r.u32(entry + 8);
  if (size > r.data().size() || !r.has(offset, static_cast<std::size_t>(size))) return std::nullopt;
  return ByteRange{offset, offset + static_cast<std::size_t>(size)};
}

// Element i of a short or long array entry.
std::optional<std::uint32_t> array_value(const TiffReader& r, std::size_t entry, std::size_t i) {
  const std::uint16_t type = r.u16(entry + 2);
  const auto values = value_range(r, entry);
  if ((type != kShort && type != kLong) || !values || i >= r.u32(entry + 4)) return std::nullopt;
  return type == kShort ? r.u16(values->begin + 2 * i) : r.u32(values->begin + 4 * i);
}

// Collects the bytes of the directory at `offset` and of the values it
// points to, following the Exif, GPS and interoperability directories it
// links. False when the directory itself lies outside the block; values
// that do are left out, as no reader can use them.
bool collect_directory(const TiffReader& r, std::size_t offset, int depth, std::vector<ByteRange>& ranges) {
  if (depth > 3 || !r.has(offset, 2)) return false;
  const std::size_t count = r.u16(offset);
  if (!r.has(offset + 2, count * 12 + 4)) return false;
  ranges.push_back({offset, offset + 2 + count * 12 + 4});
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t entry = offset + 2 + i * 12;
    if (const auto values = value_range(r, entry)) ranges.push_back(*values);
    constexpr std::uint16_t kExifIfd = 0x8769, kGpsIfd = 0x8825, kInteropIfd = 0xA005;
    const std::uint16_t tag = r.u16(entry);
    if (tag == kExifIfd || tag == kGpsIfd || tag == kInteropIfd) {
      if (const auto sub = array_value(r, entry, 0)) collect_directory(r, *sub, depth + 1, ranges);
    }
  }
  return true;
}

// The thumbnail's own bytes: a JPEG stream, or the strips of an
// uncompressed one.
void collect_thumbnail(const TiffReader& r, std::size_t ifd, std::vector<ByteRange>& ranges) {
  const std::size_t count = r.u16(ifd);
  std::optional<std::size_t> jpeg_at, jpeg_length, strips, strip_sizes;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t entry = ifd + 2 + i * 12;
    switch (r.u16(entry)) {
      case 0x0201: jpeg_at = entry; break;
      case 0x0202: jpeg_length = entry; break;
      case 0x0111: strips = entry; break;
      case 0x0117: strip_sizes = entry; break;
      default: break;
    }
  }
  const auto add = [&](std::optional<std::uint32_t> at, std::optional<std::uint32_t> size) {
    if (at && size && r.has(*at, *size)) ranges.push_back({*at, std::size_t{*at} + *size});
  };
  if (jpeg_at && jpeg_length) add(array_value(r, *jpeg_at, 0), array_value(r, *jpeg_length, 0));
  if (strips && strip_sizes) {
    for (std::size_t i = 0; i < r.u32(*strips + 4) && i < r.data().size(); ++i) {
      add(array_value(r, *strips, i), array_value(r, *strip_sizes, i));
    }
  }
}

}  // namespace

std::vector<std::uint8_t> exif_without_thumbnail(std::span<const std::uint8_t> tiff, bool upright) {
  TiffReader r(tiff);
  if (!r.read_header()) return {};
  const std::size_t ifd0 = r.u32(4);
  std::vector<ByteRange> kept = {{0, 8}};
  if (!collect_directory(r, ifd0, 0, kept)) return {};
  std::vector<std::uint8_t> out(tiff.begin(), tiff.end());

  const std::size_t count = r.u16(ifd0);
  const std::size_t next = ifd0 + 2 + count * 12;
  if (const std::size_t ifd1 = r.u32(next); ifd1 != 0) {
    std::vector<ByteRange> thumbnail;
    if (collect_directory(r, ifd1, 3, thumbnail)) collect_thumbnail(r, ifd1, thumbnail);
    for (const ByteRange& b : thumbnail) std::fill(out.begin() + b.begin, out.begin() + b.end, 0);
    // Bytes that the kept directories share with it stay.
    for (const ByteRange& b : kept) std::copy(tiff.begin() + b.begin, tiff.begin() + b.end, out.begin() + b.begin);
    r.put_u32(out, next, 0);
  }
  std::size_t end = 0;
  for (const ByteRange& b : kept) end = std::max(end, b.end);
  out.resize(end);

  if (upright) {
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t entry = ifd0 + 2 + i * 12;
      if (r.u16(entry) != kOrientationTag) continue;
      if (r.u16(entry + 2) != kShort || r.u32(entry + 4) != 1) return {};
      r.put_u16(out, entry + 8, 1);
    }
  }
  return out;
}

void set_exif_pixel_dimensions(std::vector<std::uint8_t>& tiff, std::uint32_t width, std::uint32_t height) {
  const std::vector<std::uint8_t> in = tiff;
  TiffReader r(in);
  if (!r.read_header()) return;
  // Entry `tag` of the directory at `ifd`, if it is whole.
  const auto find = [&](std::size_t ifd, std::uint16_t tag) -> std::optional<std::size_t> {
    if (!r.has(ifd, 2)) return std::nullopt;
    const std::size_t count = r.u16(ifd);
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t entry = ifd + 2 + i * 12;
      if (!r.has(entry, 12)) return std::nullopt;
      if (r.u16(entry) == tag) return entry;
    }
    return std::nullopt;
  };
  const auto exif_entry = find(r.u32(4), 0x8769);
  if (!exif_entry) return;
  const auto exif_ifd = array_value(r, *exif_entry, 0);
  if (!exif_ifd) return;
  const std::pair<std::uint16_t, std::uint32_t> dimensions[] = {{0xA002, width}, {0xA003, height}};
  for (const auto& [tag, value] : dimensions) {
    const auto entry = find(*exif_ifd, tag);
    // One short or long, held in the entry itself.
    if (!entry || r.u32(*entry + 4) != 1) continue;
    if (r.u16(*entry + 2) == kLong) {
      r.put_u32(tiff, *entry + 8, value);
    } else if (r.u16(*entry + 2) == kShort && value <= 0xFFFF) {
      r.put_u16(tiff, *entry + 8, static_cast<std::uint16_t>(value));
    }
  }
}

namespace {

// Builds a block of chosen directories of another TIFF stream: each entry
// copied, its values moved beside it and sub-directories followed.
class ExifBuilder {
 public:
  explicit ExifBuilder(const TiffReader& r) : r_(r) {
    out_ = {r.little_endian ? std::uint8_t{'I'} : std::uint8_t{'M'}, r.little_endian ? std::uint8_t{'I'} : std::uint8_t{'M'},
            0, 0, 0, 0, 0, 0};
    r_.put_u16(out_, 2, 42);
    r_.put_u32(out_, 4, 8);
  }

  // Copies the entries of the directory at `offset` that `keep` takes to
  // the end of the block, its sub-directories whole; returns where it went,
  // or nothing when the directory lies outside the stream or takes nothing.
  std::optional<std::uint32_t> copy_directory(std::size_t offset, int depth, bool (*keep)(std::uint16_t)) {
    // Each directory once: links that loop or repeat would copy without end.
    if (too_large_ || depth > 3 || !r_.has(offset, 2) ||
        std::find(seen_.begin(), seen_.end(), offset) != seen_.end()) {
      return std::nullopt;
    }
    seen_.push_back(offset);
    const std::size_t count = r_.u16(offset);
    if (!r_.has(offset + 2, count * 12 + 4)) return std::nullopt;
    std::vector<std::size_t> entries;
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t entry = offset + 2 + i * 12;
      if (keep(r_.u16(entry)) && (is_directory_tag(r_.u16(entry)) || value_range(r_, entry))) entries.push_back(entry);
    }
    if (entries.empty()) return std::nullopt;
    const std::size_t at = out_.size();
    if (at + 2 + entries.size() * 12 + 4 > kMaxBlock) {
      too_large_ = true;
      return std::nullopt;
    }
    out_.resize(at + 2 + entries.size() * 12 + 4, 0);
    r_.put_u16(out_, at, static_cast<std::uint16_t>(entries.size()));
    std::size_t written = 0;
    for (const std::size_t entry : entries) {
      const std::size_t to = at + 2 + written * 12;
      std::copy_n(r_.data().begin() + static_cast<std::ptrdiff_t>(entry), 12, out_.begin() + static_cast<std::ptrdiff_t>(to));
      if (is_directory_tag(r_.u16(entry))) {
        // A long or, as some writers type it, a directory offset (13).
        const auto sub_at = r_.u16(entry + 2) == 13 && r_.u32(entry + 4) == 1
                                ? std::optional<std::uint32_t>(r_.u32(entry + 8))
                                : array_value(r_, entry, 0);
        const auto sub = sub_at ? copy_directory(*sub_at, depth + 1, [](std::uint16_t) { return true; }) : std::nullopt;
        if (!sub) continue;  // the entry's room is left and the count cut below
        r_.put_u16(out_, to + 2, kLong);
        r_.put_u32(out_, to + 4, 1);
        r_.put_u32(out_, to + 8, *sub);
      } else if (const ByteRange values = *value_range(r_, entry); values.begin != entry + 8) {
        if (out_.size() + values.end - values.begin > kMaxBlock) {
          too_large_ = true;
          return std::nullopt;
        }
        if (out_.size() % 2 != 0) out_.push_back(0);  // values start on a word boundary
        r_.put_u32(out_, to + 8, static_cast<std::uint32_t>(out_.size()));
        out_.insert(out_.end(), r_.data().begin() + static_cast<std::ptrdiff_t>(values.begin),
                    r_.data().begin() + static_cast<std::ptrdiff_t>(values.end));
      }
      ++written;
    }
    if (written == 0) return std::nullopt;
    r_.put_u16(out_, at, static_cast<std::uint16_t>(written));
    // The room of entries left out, and the next-directory offset: zero.
    std::fill(out_.begin() + static_cast<std::ptrdiff_t>(at + 2 + written * 12),
              out_.begin() + static_cast<std::ptrdiff_t>(at + 2 + entries.size() * 12 + 4), 0);
    return static_cast<std::uint32_t>(at);
  }

  // Empty when the block grew past what any result's Exif can hold.
  std::vector<std::uint8_t> take() { return too_large_ ? std::vector<std::uint8_t>{} : std::move(out_); }

  static bool is_directory_tag(std::uint16_t tag) { return tag == 0x8769 || tag == 0x8825 || tag == 0xA005; }

 private:
  // A JPEG's APP1 marker holds at most 64 KiB.
  static constexpr std::size_t kMaxBlock = 65535;
  const TiffReader& r_;
  std::vector<std::uint8_t> out_;
  std::vector<std::size_t> seen_;
  bool too_large_ = false;
};

}  // namespace

std::vector<std::uint8_t> exif_of_tiff_file(std::span<const std::uint8_t> tiff) {
  TiffReader r(tiff);
  if (!r.read_header()) return {};
  // What an Exif's first directory holds beside the image's layout: its
  // description, make, model, software, date, artist and copyright, and the
  // Exif and GPS directories. The layout and the orientation (the decoder
  // has turned the pixels) are the file's own.
  const auto descriptive = [](std::uint16_t tag) {
    return tag == 0x010E || tag == 0x010F || tag == 0x0110 || tag == 0x0131 || tag == 0x0132 || tag == 0x013B ||
           tag == 0x8298 || tag == 0x8769 || tag == 0x8825;
  };
  ExifBuilder builder(r);
  if (!builder.copy_directory(r.u32(4), 0, descriptive)) return {};
  return builder.take();
}

std::vector<std::uint8_t> orientation_only_exif(int orientation) {
  return {'M', 'M', 0, 42, 0, 0, 0, 8,                     // header, directory at 8
          0, 1,                                            // one entry
          0x01, 0x12, 0, kShort, 0, 0, 0, 1,               // orientation, one short
          0, static_cast<std::uint8_t>(orientation), 0, 0,  // its value
          0, 0, 0, 0};                                     // no further directory
}

namespace {

// Copies each stored pixel to where it stands upright. `target` gives that
// place for (x, y); it moves by a fixed step along a stored row. Tiles keep
// the writes of a turn within a few cache lines per row.
template <std::size_t N, class Target>
void reorder(const std::uint8_t* in, std::uint8_t* out, std::ptrdiff_t w, std::ptrdiff_t h, Target target) {
  const std::ptrdiff_t step = w > 1 ? target(1, 0) - target(0, 0) : 0;
  constexpr std::ptrdiff_t kTile = 64;
  for (std::ptrdiff_t ty = 0; ty < h; ty += kTile) {
    for (std::ptrdiff_t tx = 0; tx < w; tx += kTile) {
      const std::ptrdiff_t x_end = std::min(w, tx + kTile);
      for (std::ptrdiff_t y = ty; y < std::min(h, ty + kTile); ++y) {
        const std::uint8_t* src = in + (y * w + tx) * static_cast<std::ptrdiff_t>(N);
        std::ptrdiff_t at = target(tx, y);
        for (std::ptrdiff_t x = tx; x < x_end; ++x, src += N, at += step) std::memcpy(out + at, src, N);
      }
    }
  }
}

}  // namespace

void apply_orientation(Image& image, int orientation) {
  if (orientation <= 1 || orientation > 8) return;
  const std::ptrdiff_t w = image.width;
  const std::ptrdiff_t h = image.height;
  const std::ptrdiff_t n = image.channels;
  const bool swaps = orientation >= 5;
  const std::ptrdiff_t out_w = swaps ? h : w;
  const auto target = [&](std::ptrdiff_t x, std::ptrdiff_t y) -> std::ptrdiff_t {
    std::ptrdiff_t dx = x;
    std::ptrdiff_t dy = y;
    switch (orientation) {
      case 2: dx = w - 1 - x; break;
      case 3: dx = w - 1 - x; dy = h - 1 - y; break;
      case 4: dy = h - 1 - y; break;
      case 5: dx = y; dy = x; break;
      case 6: dx = h - 1 - y; dy = x; break;
      case 7: dx = h - 1 - y; dy = w - 1 - x; break;
      case 8: dx = y; dy = w - 1 - x; break;
      default: break;
    }
    return (dy * out_w + dx) * n;
  };
  PixelBuffer out(image.pixels.size());
  if (n == 4) {
    reorder<4>(image.pixels.data(), out.data(), w, h, target);
  } else {
    reorder<3>(image.pixels.data(), out.data(), w, h, target);
  }
  image.pixels = std::move(out);
  if (swaps) std::swap(image.width, image.height);
}

bool is_rgb_icc_profile(std::span<const std::uint8_t> profile) {
  // The header is 128 bytes; the data colour space sits at offset 16.
  return profile.size() >= 132 && std::memcmp(profile.data() + 16, "RGB ", 4) == 0;
}

}  // namespace compressor
