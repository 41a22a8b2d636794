// SPDX-License-Identifier: BSD-3-Clause
#include "png/PngChunks.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "metadata/Metadata.hpp"

// What Debian's pngquant 2.17 (built without colour profile support, with
// libpng 1.6.39) does with each chunk, tried one by one:
// - iCCP, cHRM, sBIT, bKGD, hIST, sPLT, tIME, eXIf, oFFs, pCAL, sCAL, sTER,
//   APNG's acTL/fcTL/fdAT and unknown chunks marked unsafe to copy: dropped.
//   The pixels are not converted through an iCCP profile.
// - gAMA: dropped. Without an sRGB chunk, a gamma in (0, 1] is applied:
//   the palette is written for gamma 1/2.2 (pure power). A gamma above 1 is
//   ignored ("ignored out-of-range gamma") and the pixels stay as stored.
// - sRGB: written again as sRGB with perceptual intent (whatever the source
//   said) plus gAMA 1/2.2, unless libpng dropped it for a cHRM or gAMA that
//   contradicts it.
// - tEXt, zTXt, iTXt, pHYs and unknown chunks safe to copy: kept when they
//   come before the image data (in reverse order), dropped after it.
// - The result: IHDR, then those chunks, PLTE, tRNS, IDAT, IEND.
// So a wide-gamut PNG loses its colour while text with a GPS position stays;
// png_result_to_policy puts that right without touching the image data.

namespace compressor {
namespace {

constexpr std::array<std::uint8_t, 8> kSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

std::uint32_t crc_of(std::string_view type, std::span<const std::uint8_t> data) {
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type.data()), 4);
  // zlib takes a null buffer (an empty span's) as a request for the initial value.
  if (data.empty()) return static_cast<std::uint32_t>(crc);
  // zlib takes at most 4 GiB a call; a chunk holds at most 2 GiB.
  return static_cast<std::uint32_t>(crc32(crc, data.data(), static_cast<uInt>(data.size())));
}

bool is_critical(std::string_view type) { return type[0] >= 'A' && type[0] <= 'Z'; }

// An iCCP chunk: keyword, NUL, method 0, a zlib stream whose profile header
// says RGB. Only an RGB profile may go with pngquant's colour palette.
bool is_rgb_iccp(std::span<const std::uint8_t> data) {
  const auto nul = std::find(data.begin(), data.end(), 0);
  const std::size_t keyword = static_cast<std::size_t>(nul - data.begin());
  if (nul == data.end() || keyword == 0 || keyword > 79 || data.size() < keyword + 2 || data[keyword + 1] != 0) {
    return false;
  }
  std::array<std::uint8_t, 20> header{};
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return false;
  z.next_in = const_cast<Bytef*>(data.data() + keyword + 2);
  z.avail_in = static_cast<uInt>(data.size() - keyword - 2);
  z.next_out = header.data();
  z.avail_out = header.size();
  int rc = Z_OK;
  while (z.avail_out > 0 && rc == Z_OK) rc = inflate(&z, Z_SYNC_FLUSH);
  inflateEnd(&z);
  return z.avail_out == 0 && std::memcmp(header.data() + 16, "RGB ", 4) == 0;
}

// The source's chunks that the policy may carry over.
struct SourceChunks {
  std::vector<PngChunk> colour;  // iCCP, sRGB, gAMA, cHRM, in the source's order
  std::optional<std::uint32_t> gamma;
  std::optional<PngChunk> exif;
  std::vector<PngChunk> kept_on_request;  // text, pHYs, tIME
};

SourceChunks collect_source(const std::vector<PngChunk>& chunks) {
  SourceChunks s;
  bool before_image = true;
  const auto first = [](const std::vector<PngChunk>& list, std::string_view type) {
    return std::none_of(list.begin(), list.end(), [&](const PngChunk& c) { return c.type == type; });
  };
  for (const PngChunk& c : chunks) {
    if (c.type == "PLTE" || c.type == "IDAT") before_image = false;
    // A damaged ancillary chunk is one a decoder skips.
    if (!c.crc_ok) continue;
    const std::size_t n = c.data.size();
    if (before_image && first(s.colour, c.type) &&
        ((c.type == "sRGB" && n == 1 && c.data[0] <= 3) || (c.type == "cHRM" && n == 32) ||
         (c.type == "gAMA" && n == 4 && be32(c.data.data()) != 0) || (c.type == "iCCP" && is_rgb_iccp(c.data)))) {
      s.colour.push_back(c);
      if (c.type == "gAMA") s.gamma = be32(c.data.data());
    } else if (c.type == "eXIf" && !s.exif) {
      s.exif = c;
    } else if (c.type == "tEXt" || c.type == "zTXt" || c.type == "iTXt" ||
               ((c.type == "pHYs" || c.type == "tIME") && first(s.kept_on_request, c.type))) {
      s.kept_on_request.push_back(c);
    }
  }
  return s;
}

void put_be32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void append_metadata(std::vector<std::uint8_t>& out, const SourceChunks& s, bool keep_metadata,
                     std::optional<PixelSize> resized) {
  if (s.exif) {
    std::vector<std::uint8_t> exif =
        keep_metadata ? exif_without_thumbnail(s.exif->data, resized.has_value()) : std::vector<std::uint8_t>{};
    if (!exif.empty() && resized) set_exif_pixel_dimensions(exif, resized->width, resized->height);
    const int orientation = resized ? 1 : exif_orientation(s.exif->data);
    if (!exif.empty()) {
      append_png_chunk(out, "eXIf", exif);
    } else if (orientation != 1) {
      append_png_chunk(out, "eXIf", orientation_only_exif(orientation));
    }
  }
  if (keep_metadata) {
    for (const PngChunk& c : s.kept_on_request) append_png_chunk(out, c.type, c.data);
  }
}

}  // namespace

void append_metadata_chunks(std::vector<std::uint8_t>& out, const std::vector<PngChunk>& source, bool keep_metadata) {
  append_metadata(out, collect_source(source), keep_metadata, std::nullopt);
}

std::optional<std::vector<PngChunk>> read_png_chunks(std::span<const std::uint8_t> png) {
  if (png.size() < kSignature.size() || !std::equal(kSignature.begin(), kSignature.end(), png.begin())) {
    return std::nullopt;
  }
  std::vector<PngChunk> chunks;
  std::size_t pos = kSignature.size();
  while (png.size() - pos >= 12) {
    const std::uint32_t length = be32(png.data() + pos);
    if (length > png.size() - pos - 12) return std::nullopt;
    PngChunk c{std::string_view(reinterpret_cast<const char*>(png.data() + pos + 4), 4),
               png.subspan(pos + 8, length)};
    c.crc_ok = crc_of(c.type, c.data) == be32(png.data() + pos + 8 + length);
    chunks.push_back(c);
    pos += 12 + std::size_t{length};
    if (c.type == "IEND") return chunks;
  }
  return std::nullopt;
}

bool is_complete_png(std::span<const std::uint8_t> png) {
  const auto chunks = read_png_chunks(png);
  if (!chunks || chunks->empty() || chunks->front().type != "IHDR") return false;
  bool has_data = false;
  for (const PngChunk& chunk : *chunks) {
    if (!chunk.crc_ok) return false;
    has_data = has_data || chunk.type == "IDAT";
  }
  return has_data;
}

void append_png_chunk(std::vector<std::uint8_t>& out, std::string_view type, std::span<const std::uint8_t> data) {
  put_be32(out, static_cast<std::uint32_t>(data.size()));
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), data.begin(), data.end());
  put_be32(out, crc_of(type, data));
}

std::vector<std::uint8_t> with_colour_and_exif(std::span<const std::uint8_t> png, std::span<const std::uint8_t> icc,
                                               std::span<const std::uint8_t> exif) {
  // Signature (8) and IHDR (8 + 13 + 4).
  constexpr std::size_t kAfterIhdr = 33;
  if (png.size() < kAfterIhdr) return {png.begin(), png.end()};
  std::vector<std::uint8_t> out(png.begin(), png.begin() + kAfterIhdr);
  if (!icc.empty()) {
    uLongf packed_size = compressBound(static_cast<uLong>(icc.size()));
    std::vector<std::uint8_t> data = {'I', 'C', 'C', ' ', 'p', 'r', 'o', 'f', 'i', 'l', 'e', 0, 0};
    const std::size_t header = data.size();
    data.resize(header + packed_size);
    if (compress2(data.data() + header, &packed_size, icc.data(), static_cast<uLong>(icc.size()), 9) == Z_OK) {
      data.resize(header + packed_size);
      append_png_chunk(out, "iCCP", data);
    }
  }
  if (!exif.empty()) append_png_chunk(out, "eXIf", exif);
  out.insert(out.end(), png.begin() + kAfterIhdr, png.end());
  return out;
}

std::optional<std::vector<std::uint8_t>> png_result_to_policy(std::span<const std::uint8_t> source,
                                                              std::span<const std::uint8_t> result,
                                                              bool keep_metadata, std::optional<PixelSize> resized) {
  const auto source_chunks = read_png_chunks(source);
  const auto result_chunks = read_png_chunks(result);
  if (!source_chunks || !result_chunks || result_chunks->front().type != "IHDR" ||
      std::any_of(result_chunks->begin(), result_chunks->end(), [](const PngChunk& c) { return !c.crc_ok; })) {
    return std::nullopt;
  }
  const SourceChunks s = collect_source(*source_chunks);

  std::vector<std::uint8_t> out(kSignature.begin(), kSignature.end());
  const PngChunk& ihdr = result_chunks->front();
  append_png_chunk(out, ihdr.type, ihdr.data);

  // pngquant has applied a gamma in (0, 1] unless it kept an sRGB chunk: the
  // palette is now meant for 1/2.2, and gAMA must say so.
  const bool result_has_srgb = std::any_of(result_chunks->begin(), result_chunks->end(),
                                           [](const PngChunk& c) { return c.type == "sRGB"; });
  const bool gamma_applied = s.gamma && *s.gamma <= 100000 && !result_has_srgb;
  for (const PngChunk& c : s.colour) {
    if (c.type == "gAMA" && gamma_applied) {
      constexpr std::uint8_t kGammaOneOver22[] = {0, 0, 0xB1, 0x8F};  // 45455
      append_png_chunk(out, "gAMA", kGammaOneOver22);
    } else {
      append_png_chunk(out, c.type, c.data);
    }
  }

  append_metadata(out, s, keep_metadata, resized);

  // The image as pngquant wrote it: every critical chunk, and tRNS.
  for (auto c = result_chunks->begin() + 1; c != result_chunks->end(); ++c) {
    if (is_critical(c->type) || c->type == "tRNS") append_png_chunk(out, c->type, c->data);
  }
  return out;
}

int png_bit_depth(std::span<const std::uint8_t> png) {
  // The signature, IHDR's length and type, its width and height, then the depth.
  if (png.size() < 25 || !std::equal(png.begin() + 12, png.begin() + 16, "IHDR")) return 0;
  return png[24];
}

}  // namespace compressor
