// SPDX-License-Identifier: BSD-3-Clause
// TIFF through libtiff, read from memory. The samples are unpacked a strip
// or a row of tiles at a time and converted to 8-bit RGB(A) rows; only the
// first page is read.
#include <tiffio.h>

#include <algorithm>
#include <compressor/Errors.hpp>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "codecs/ColorTransform.hpp"
#include "codecs/InputFormats.hpp"
#include "metadata/Metadata.hpp"

namespace compressor {
namespace {

constexpr const char* kStage = "tiff decode";
// libtiff's own allocations (directories, offsets, codec state); the pixels
// are ours and bounded by check_dimensions.
constexpr tmsize_t kMaxLibtiffAlloc = tmsize_t{256} << 20;
// Colour and alpha, and room for the extra samples of print workflows.
constexpr std::uint16_t kMaxSamples = 8;

struct Memory {
  std::span<const std::uint8_t> data;
  std::uint64_t at = 0;
  // libtiff's first error since the last call that may fail, which names
  // the cause; warnings are dropped.
  std::string error;
};

tmsize_t read_proc(thandle_t handle, void* out, tmsize_t size) {
  auto& m = *static_cast<Memory*>(handle);
  if (size < 0 || m.at >= m.data.size()) return 0;
  const std::size_t n = std::min<std::uint64_t>(static_cast<std::uint64_t>(size), m.data.size() - m.at);
  std::memcpy(out, m.data.data() + m.at, n);
  m.at += n;
  return static_cast<tmsize_t>(n);
}
tmsize_t write_proc(thandle_t, void*, tmsize_t) { return -1; }
toff_t seek_proc(thandle_t handle, toff_t offset, int whence) {
  auto& m = *static_cast<Memory*>(handle);
  const std::uint64_t base = whence == SEEK_CUR ? m.at : whence == SEEK_END ? m.data.size() : 0;
  m.at = base + offset;
  return m.at;
}
int close_proc(thandle_t) { return 0; }
toff_t size_proc(thandle_t handle) { return static_cast<Memory*>(handle)->data.size(); }
int map_proc(thandle_t handle, void** base, toff_t* size) {
  auto& m = *static_cast<Memory*>(handle);
  *base = const_cast<std::uint8_t*>(m.data.data());
  *size = m.data.size();
  return 1;
}
void unmap_proc(thandle_t, void*, toff_t) {}

int on_error(TIFF*, void* user, const char* module, const char* format, va_list args) {
  auto& m = *static_cast<Memory*>(user);
  if (m.error.empty()) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    m.error = module != nullptr && *module != '\0' ? std::string(module) + ": " + text : std::string(text);
  }
  return 1;  // handled: nothing reaches libtiff's handler, which prints
}
int on_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct TiffCloser {
  void operator()(TIFF* tif) const { TIFFClose(tif); }
};
struct OptionsFree {
  void operator()(TIFFOpenOptions* options) const { TIFFOpenOptionsFree(options); }
};

[[noreturn]] void fail(const Memory& m, const std::string& what) {
  throw ImageError(std::string(kStage) + ": " + (m.error.empty() ? what : m.error));
}
[[noreturn]] void refuse(const std::string& what) { throw ImageError(std::string(kStage) + ": " + what); }

// Sample i of a packed row of `bits`-bit samples (libtiff gives 16-bit
// samples in the machine's byte order, smaller ones most significant first).
std::uint16_t sample(const std::uint8_t* row, std::size_t i, int bits) {
  switch (bits) {
    case 8: return row[i];
    case 16: {
      std::uint16_t v;
      std::memcpy(&v, row + 2 * i, 2);
      return v;
    }
    default: {
      const std::size_t bit = i * static_cast<std::size_t>(bits);
      return static_cast<std::uint16_t>((row[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1));
    }
  }
}

// Sized by the header, committed only as the data fills them
// (LargeBuffer.hpp): a file that claims a large image but ends early costs
// little.
template <class T>
using Buffer = std::vector<T, LargeBufferAllocator<T>>;

std::uint8_t to8(std::uint32_t v16) { return static_cast<std::uint8_t>((v16 + 128) / 257); }

class TiffReader {
 public:
  explicit TiffReader(std::span<const std::uint8_t> data) : memory_{data, 0, {}} {
    std::unique_ptr<TIFFOpenOptions, OptionsFree> options(TIFFOpenOptionsAlloc());
    if (!options) refuse("out of memory");
    TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), kMaxLibtiffAlloc);
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), on_error, &memory_);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), on_warning, &memory_);
    tif_.reset(TIFFClientOpenExt("TIFF", "r", &memory_, read_proc, write_proc, seek_proc, close_proc, size_proc,
                                 map_proc, unmap_proc, options.get()));
    if (!tif_) fail(memory_, "not a readable TIFF file");
    // libtiff reports some oddities as errors and goes on (an unknown tag's
    // type): a later failure is to be named by its own message.
    memory_.error.clear();
  }

  Image decode(Channels channels);

 private:
  Image decode_rgba();
  // The colour profile where it is RGB, XMP and Exif.
  void read_metadata(Image& image) const;
  template <class T>
  T field(ttag_t tag, T fallback) const {
    T value{};
    return TIFFGetFieldDefaulted(tif_.get(), tag, &value) == 1 ? value : fallback;
  }
  // A band of rows [y, y + rows) as unpacked samples, spp_ to a pixel.
  void read_band(std::uint32_t y, std::uint32_t rows, Buffer<std::uint16_t>& band);
  void unpack_rows(const std::uint8_t* chunk, std::size_t row_bytes, std::uint32_t rows, std::uint32_t x0,
                   std::uint32_t columns, std::uint16_t plane, Buffer<std::uint16_t>& band) const;

  Memory memory_;
  std::unique_ptr<TIFF, TiffCloser> tif_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::uint16_t bits_ = 8;
  std::uint16_t spp_ = 1;
  bool separate_ = false;
};

void TiffReader::unpack_rows(const std::uint8_t* chunk, std::size_t row_bytes, std::uint32_t rows, std::uint32_t x0,
                             std::uint32_t columns, std::uint16_t plane, Buffer<std::uint16_t>& band) const {
  const std::size_t in_samples = separate_ ? 1 : spp_;
  for (std::uint32_t r = 0; r < rows; ++r) {
    const std::uint8_t* row = chunk + r * row_bytes;
    std::uint16_t* out = band.data() + (std::size_t{r} * width_ + x0) * spp_;
    for (std::size_t x = 0; x < columns; ++x) {
      for (std::size_t s = 0; s < in_samples; ++s) {
        out[x * spp_ + (separate_ ? plane : s)] = sample(row, x * in_samples + s, bits_);
      }
    }
  }
}

void TiffReader::read_band(std::uint32_t y, std::uint32_t rows, Buffer<std::uint16_t>& band) {
  TIFF* tif = tif_.get();
  const std::uint16_t planes = separate_ ? spp_ : 1;
  if (TIFFIsTiled(tif)) {
    const std::uint32_t tile_width = field<std::uint32_t>(TIFFTAG_TILEWIDTH, 0);
    const tmsize_t tile_size = TIFFTileSize(tif);
    const tmsize_t row_bytes = TIFFTileRowSize(tif);
    if (tile_width == 0 || tile_size <= 0 || row_bytes <= 0) fail(memory_, "invalid tile size");
    Buffer<std::uint8_t> tile(static_cast<std::size_t>(tile_size));
    for (std::uint32_t x = 0; x < width_; x += tile_width) {
      for (std::uint16_t p = 0; p < planes; ++p) {
        memory_.error.clear();
        const tmsize_t got = TIFFReadEncodedTile(tif, TIFFComputeTile(tif, x, y, 0, p), tile.data(), tile_size);
        if (got < row_bytes * static_cast<tmsize_t>(rows)) fail(memory_, "corrupt or truncated tile");
        unpack_rows(tile.data(), static_cast<std::size_t>(row_bytes), rows, x, std::min(tile_width, width_ - x), p,
                    band);
      }
    }
  } else {
    const tmsize_t strip_size = TIFFStripSize(tif);
    const tmsize_t row_bytes = TIFFScanlineSize(tif);
    if (strip_size <= 0 || row_bytes <= 0) fail(memory_, "invalid strip size");
    Buffer<std::uint8_t> strip(static_cast<std::size_t>(strip_size));
    for (std::uint16_t p = 0; p < planes; ++p) {
      memory_.error.clear();
      const tmsize_t got = TIFFReadEncodedStrip(tif, TIFFComputeStrip(tif, y, p), strip.data(), strip_size);
      if (got < row_bytes * static_cast<tmsize_t>(rows)) fail(memory_, "corrupt or truncated strip");
      unpack_rows(strip.data(), static_cast<std::size_t>(row_bytes), rows, 0, width_, p, band);
    }
  }
}

Image TiffReader::decode(Channels channels) {
  TIFF* tif = tif_.get();
  if (TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width_) != 1 || TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height_) != 1 ||
      width_ == 0 || height_ == 0) {
    fail(memory_, "image has no size");
  }
  check_dimensions(kStage, width_, height_);
  bits_ = field<std::uint16_t>(TIFFTAG_BITSPERSAMPLE, 1);
  spp_ = field<std::uint16_t>(TIFFTAG_SAMPLESPERPIXEL, 1);
  separate_ = field<std::uint16_t>(TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) == PLANARCONFIG_SEPARATE;
  const std::uint16_t format = field<std::uint16_t>(TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT);
  std::uint16_t photometric = 0;
  if (TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric) != 1) {
    photometric = spp_ >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
  }
  // JPEG-coded YCbCr: libjpeg (our mozjpeg) gives RGB.
  if (photometric == PHOTOMETRIC_YCBCR && field<std::uint16_t>(TIFFTAG_COMPRESSION, 0) == COMPRESSION_JPEG) {
    if (TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB) != 1) fail(memory_, "cannot read JPEG colours");
    photometric = PHOTOMETRIC_RGB;
  }

  int colours = 0;
  switch (photometric) {
    case PHOTOMETRIC_MINISBLACK:
    case PHOTOMETRIC_MINISWHITE:
    case PHOTOMETRIC_PALETTE: colours = 1; break;
    case PHOTOMETRIC_RGB: colours = 3; break;
    case PHOTOMETRIC_SEPARATED:
      if (field<std::uint16_t>(TIFFTAG_INKSET, INKSET_CMYK) != INKSET_CMYK) refuse("only CMYK inks are read");
      colours = 4;
      break;
    case PHOTOMETRIC_YCBCR:
      // Not coded by JPEG (that is RGB by now): libtiff's RGBA reader
      // converts and upsamples it, as RGB.
      return decode_rgba();
    default:
      // CIE L*a*b* among them: libtiff's own conversion was off by up to 37
      // levels (5 on average) from ImageMagick's.
      refuse("photometric interpretation " + std::to_string(photometric) + " is not read");
  }
  if (format != SAMPLEFORMAT_UINT && format != SAMPLEFORMAT_VOID) refuse("only unsigned integer samples are read");
  const bool bits_ok = photometric == PHOTOMETRIC_PALETTE ? bits_ == 1 || bits_ == 2 || bits_ == 4 || bits_ == 8
                       : colours == 1 ? bits_ == 1 || bits_ == 2 || bits_ == 4 || bits_ == 8 || bits_ == 16
                                      : bits_ == 8 || bits_ == 16;
  if (!bits_ok) refuse(std::to_string(bits_) + "-bit samples are not read here");
  if (spp_ < colours || spp_ > kMaxSamples) refuse(std::to_string(spp_) + " samples per pixel do not fit");

  // The first extra sample is alpha unless it is said to be something else
  // but associated or unassociated alpha (as ImageMagick takes it).
  std::uint16_t extra_count = 0;
  std::uint16_t* extra = nullptr;
  TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &extra_count, &extra);
  const bool has_alpha = spp_ > colours;
  const bool associated = has_alpha && extra_count > 0 && extra != nullptr && extra[0] == EXTRASAMPLE_ASSOCALPHA;

  // Palette entries are 16-bit; some writers put 8-bit values in them.
  std::uint16_t* map[3] = {};
  bool map8 = false;
  if (photometric == PHOTOMETRIC_PALETTE) {
    if (TIFFGetField(tif, TIFFTAG_COLORMAP, &map[0], &map[1], &map[2]) != 1) fail(memory_, "no colour map");
    map8 = true;
    for (std::size_t i = 0; i < (std::size_t{1} << bits_) && map8; ++i) {
      map8 = map[0][i] < 256 && map[1][i] < 256 && map[2][i] < 256;
    }
  }

  std::uint32_t icc_size = 0;
  void* icc_data = nullptr;
  std::vector<std::uint8_t> icc;
  if (TIFFGetField(tif, TIFFTAG_ICCPROFILE, &icc_size, &icc_data) == 1 && icc_data != nullptr) {
    icc.assign(static_cast<const std::uint8_t*>(icc_data), static_cast<const std::uint8_t*>(icc_data) + icc_size);
  }
  std::optional<CmykToSrgb> to_srgb;
  if (colours == 4) to_srgb.emplace(icc, false);

  Image image;
  image.width = width_;
  image.height = height_;
  image.channels = channels == Channels::keep_alpha && has_alpha ? 4 : 3;
  const std::size_t n = static_cast<std::size_t>(image.channels);
  image.pixels.resize(std::size_t{width_} * height_ * n);

  const std::uint32_t max = (1u << bits_) - 1;
  const auto wide = [&](std::uint32_t v) { return bits_ == 16 ? v : v * 65535 / max; };
  const std::uint32_t band_rows =
      std::min(height_, TIFFIsTiled(tif) ? field<std::uint32_t>(TIFFTAG_TILELENGTH, 0)
                                         : field<std::uint32_t>(TIFFTAG_ROWSPERSTRIP, height_));
  if (band_rows == 0) fail(memory_, "invalid strip or tile length");
  Buffer<std::uint16_t> band(std::size_t{band_rows} * width_ * spp_);
  std::vector<std::uint8_t> cmyk(colours == 4 ? std::size_t{width_} * 4 : 0);
  std::vector<std::uint8_t> rgb(colours == 4 ? std::size_t{width_} * 3 : 0);
  for (std::uint32_t y0 = 0; y0 < height_; y0 += band_rows) {
    const std::uint32_t rows = std::min(band_rows, height_ - y0);
    read_band(y0, rows, band);
    for (std::uint32_t r = 0; r < rows; ++r) {
      const std::uint16_t* in = band.data() + std::size_t{r} * width_ * spp_;
      std::uint8_t* const row = image.pixels.data() + (std::size_t{y0} + r) * width_ * n;
      std::uint8_t* out = row;
      for (std::uint32_t x = 0; x < width_; ++x, in += spp_, out += n) {
        const std::uint32_t a = has_alpha ? wide(in[colours]) : 65535;
        // Associated alpha is divided out; its colour is no more than alpha.
        const auto colour = [&](int s) -> std::uint32_t {
          const std::uint32_t c = wide(in[s]);
          if (!associated) return c;
          return a == 0 ? 0 : std::min<std::uint32_t>(65535, (c * 65535 + a / 2) / a);
        };
        if (photometric == PHOTOMETRIC_PALETTE) {
          for (int i = 0; i < 3; ++i) out[i] = map8 ? static_cast<std::uint8_t>(map[i][in[0]]) : to8(map[i][in[0]]);
        } else if (colours == 1) {
          const std::uint32_t v = colour(0);
          out[0] = out[1] = out[2] = to8(photometric == PHOTOMETRIC_MINISWHITE ? 65535 - v : v);
        } else if (colours == 3) {
          for (int i = 0; i < 3; ++i) out[i] = to8(colour(i));
        } else {
          std::uint8_t* k = cmyk.data() + std::size_t{x} * 4;
          for (int i = 0; i < 4; ++i) k[i] = to8(colour(i));
          if (!to_srgb->valid()) {
            for (int i = 0; i < 3; ++i) out[i] = static_cast<std::uint8_t>(((255u - k[i]) * (255u - k[3]) + 127) / 255);
          }
        }
        if (n == 4) out[3] = to8(a);
      }
      if (colours == 4 && to_srgb->valid()) {
        // Through the profile a row at a time, then into the pixels' places.
        to_srgb->convert(cmyk.data(), rgb.data(), width_);
        for (std::uint32_t x = 0; x < width_; ++x) std::memcpy(row + x * n, rgb.data() + 3 * x, 3);
      }
    }
  }

  read_metadata(image);
  apply_orientation(image, field<std::uint16_t>(TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT));
  return image;
}

Image TiffReader::decode_rgba() {
  TIFF* tif = tif_.get();
  char message[1024] = {};
  if (TIFFRGBAImageOK(tif, message) != 1) refuse(message);
  TIFFRGBAImage rgba{};
  if (TIFFRGBAImageBegin(&rgba, tif, 1, message) != 1) refuse(message);
  struct End {
    TIFFRGBAImage* image;
    ~End() { TIFFRGBAImageEnd(image); }
  } end{&rgba};
  // The rows as stored: the orientation is applied below, as on the other
  // path (libtiff's own handling flips but never turns).
  rgba.req_orientation = rgba.orientation;
  Buffer<std::uint32_t> raster(std::size_t{width_} * height_);
  if (TIFFRGBAImageGet(&rgba, raster.data(), width_, height_) != 1) fail(memory_, "corrupt or truncated image data");
  Image image;
  image.width = width_;
  image.height = height_;
  image.pixels.resize(raster.size() * 3);
  for (std::size_t i = 0; i < raster.size(); ++i) {
    image.pixels[3 * i] = static_cast<std::uint8_t>(TIFFGetR(raster[i]));
    image.pixels[3 * i + 1] = static_cast<std::uint8_t>(TIFFGetG(raster[i]));
    image.pixels[3 * i + 2] = static_cast<std::uint8_t>(TIFFGetB(raster[i]));
  }
  read_metadata(image);
  apply_orientation(image, rgba.orientation);
  return image;
}

void TiffReader::read_metadata(Image& image) const {
  TIFF* tif = tif_.get();
  std::uint32_t icc_size = 0;
  void* icc = nullptr;
  // A CMYK profile has been applied; a grey one does not fit RGB pixels.
  if (TIFFGetField(tif, TIFFTAG_ICCPROFILE, &icc_size, &icc) == 1 && icc != nullptr &&
      is_rgb_icc_profile({static_cast<const std::uint8_t*>(icc), icc_size})) {
    image.icc_profile.assign(static_cast<const std::uint8_t*>(icc), static_cast<const std::uint8_t*>(icc) + icc_size);
  }
  std::uint32_t xmp_size = 0;
  void* xmp = nullptr;
  if (TIFFGetField(tif, TIFFTAG_XMLPACKET, &xmp_size, &xmp) == 1 && xmp != nullptr) {
    image.metadata.xmp.assign(static_cast<const std::uint8_t*>(xmp), static_cast<const std::uint8_t*>(xmp) + xmp_size);
  }
  image.metadata.exif = exif_of_tiff_file(memory_.data);
}

}  // namespace

Image decode_tiff(std::span<const std::uint8_t> data, Channels channels) { return TiffReader(data).decode(channels); }

}  // namespace compressor
