// SPDX-License-Identifier: BSD-3-Clause
// GIF through giflib, record by record: only the first image is decoded, the
// later ones are counted, never expanded.
#include <gif_lib.h>

#include <algorithm>
#include <compressor/Errors.hpp>
#include <cstring>
#include <memory>
#include <string>

#include "codecs/InputFormats.hpp"

namespace compressor {
namespace {

// Decodes the first image of a GIF held in memory and tells whether a second one follows. Both
// entry points wrap the bytes in a Reader, open a giflib handle on it and walk the records in file
// order, consuming one record before asking for the type of the next. The Reader's position is the
// only progress kept on this side; giflib's handle holds the rest. Failing giflib calls become
// ImageError through check and fail, and the handle closes itself when the scope is left.
constexpr const char* kStage = "gif decode";

struct Reader {
  std::span<const std::uint8_t> data;
  std::size_t at = 0;
};

// giflib's input callback. Near the end it copies what is left and returns that smaller count,
// which is how giflib learns that the data ran out. The clamp keeps r.at within data.size(), so
// the subtraction cannot wrap.
int read_bytes(GifFileType* gif, GifByteType* out, int size) {
  auto& r = *static_cast<Reader*>(gif->UserData);
  const std::size_t n = std::min(static_cast<std::size_t>(std::max(size, 0)), r.data.size() - r.at);
  std::memcpy(out, r.data.data() + r.at, n);
  r.at += n;
  return static_cast<int>(n);
}

struct GifCloser {
  void operator()(GifFileType* gif) const {
    int error = 0;
    // The error is dropped here: the deleter may run while an ImageError unwinds, and a second
    // throw would end the program.
    DGifCloseFile(gif, &error);
  }
};
using Gif = std::unique_ptr<GifFileType, GifCloser>;

[[noreturn]] void fail(int error) {
  // GifErrorString gives null for a code it does not know.
  const char* text = GifErrorString(error);
  throw ImageError(std::string(kStage) + ": " + (text != nullptr ? text : "giflib error"));
}

// The reader must outlive the handle.
Gif open(Reader& reader) {
  int error = 0;
  Gif gif(DGifOpen(&reader, read_bytes, &error));
  if (!gif) fail(error);
  return gif;
}

void check(GifFileType* gif, int rc) {
  if (rc != GIF_OK) fail(gif->Error);
}

// Reads past an extension's data blocks; gives the first one.
std::vector<std::uint8_t> read_extension(GifFileType* gif, int& code) {
  GifByteType* block = nullptr;
  check(gif, DGifGetExtension(gif, &code, &block));
  std::vector<std::uint8_t> first;
  // The first byte of a block is its length, so the data starts one byte in. It is copied before
  // reading on because the block is giflib's own buffer, reused for the next one.
  if (block != nullptr) first.assign(block + 1, block + 1 + block[0]);
  while (block != nullptr) check(gif, DGifGetExtensionNext(gif, &block));
  return first;
}

// Steps over an image's compressed blocks without expanding them. The image descriptor has to be
// read first.
void skip_image(GifFileType* gif) {
  int code_size = 0;
  GifByteType* block = nullptr;
  check(gif, DGifGetCode(gif, &code_size, &block));
  while (block != nullptr) check(gif, DGifGetCodeNext(gif, &block));
}

// Committed only as rows come in (LargeBuffer.hpp).
using Indices = std::vector<GifPixelType, LargeBufferAllocator<GifPixelType>>;

// The frame's indices, rows in display order.
Indices read_indices(GifFileType* gif) {
  const GifImageDesc& d = gif->Image;
  // The casts would turn a negative size into a huge one; decode_gif refuses such frames before it
  // calls this.
  Indices indices(std::size_t{static_cast<std::uint32_t>(d.Width)} *
                                    static_cast<std::uint32_t>(d.Height));
  const auto row = [&](int y) {
    check(gif, DGifGetLine(gif, indices.data() + std::size_t{static_cast<std::uint32_t>(y)} *
                                                     static_cast<std::uint32_t>(d.Width),
                           d.Width));
  };
  if (d.Interlace) {
    // Interlaced rows arrive in four passes. At height 10 they are 0, 8, then 4, then 2, 6, then
    // 1, 3, 5, 7, 9.
    constexpr int kStart[] = {0, 4, 2, 1};
    constexpr int kStep[] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass) {
      for (int y = kStart[pass]; y < d.Height; y += kStep[pass]) row(y);
    }
  } else {
    for (int y = 0; y < d.Height; ++y) row(y);
  }
  return indices;
}

}  // namespace

bool gif_is_animated(std::span<const std::uint8_t> data) {
  Reader reader{data};
  int images = 0;
  try {
    Gif gif = open(reader);
    for (;;) {
      GifRecordType type = UNDEFINED_RECORD_TYPE;
      check(gif.get(), DGifGetRecordType(gif.get(), &type));
      if (type == TERMINATE_RECORD_TYPE) return false;
      if (type == EXTENSION_RECORD_TYPE) {
        int code = 0;
        read_extension(gif.get(), code);
      } else if (type == IMAGE_DESC_RECORD_TYPE) {
        // The second image's record type settles the answer, so its descriptor and data are not
        // read.
        if (++images == 2) return true;
        check(gif.get(), DGifGetImageDesc(gif.get()));
        skip_image(gif.get());
      }
    }
  } catch (const ImageError&) {
    // A file that breaks off has the frames it had up to there.
    return images >= 2;
  }
}

Image decode_gif(std::span<const std::uint8_t> data, Channels channels) {
  Reader reader{data};
  Gif gif = open(reader);
  // Pixel indices are 0 to 255, so -1 matches none of them and means no transparent colour.
  int transparent = -1;
  for (;;) {
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    check(gif.get(), DGifGetRecordType(gif.get(), &type));
    if (type == TERMINATE_RECORD_TYPE) throw ImageError(std::string(kStage) + ": no image in the file");
    if (type == IMAGE_DESC_RECORD_TYPE) break;
    if (type != EXTENSION_RECORD_TYPE) continue;
    int code = 0;
    const std::vector<std::uint8_t> block = read_extension(gif.get(), code);
    GraphicsControlBlock control{};
    if (code == GRAPHICS_EXT_FUNC_CODE && block.size() == 4 &&
        DGifExtensionToGCB(block.size(), block.data(), &control) == GIF_OK) {
      // A later control block before the image replaces an earlier one. Without its transparency
      // flag giflib gives -1 here.
      transparent = control.TransparentColor;
    }
  }
  check(gif.get(), DGifGetImageDesc(gif.get()));
  const GifImageDesc& frame = gif->Image;
  // A frame may reach past the logical screen, or the screen be left 0x0:
  // the image is the larger of the two, as browsers show it.
  const std::uint64_t right = std::uint64_t{static_cast<std::uint32_t>(frame.Left)} +
                              static_cast<std::uint32_t>(frame.Width);
  const std::uint64_t bottom = std::uint64_t{static_cast<std::uint32_t>(frame.Top)} +
                               static_cast<std::uint32_t>(frame.Height);
  // A frame 100 wide at Left 10 on a screen 100 wide gives 110. The sums are 64-bit so that they
  // cannot wrap before check_dimensions sees them.
  const std::uint64_t width = std::max<std::uint64_t>(static_cast<std::uint32_t>(gif->SWidth), right);
  const std::uint64_t height = std::max<std::uint64_t>(static_cast<std::uint32_t>(gif->SHeight), bottom);
  if (width == 0 || height == 0 || frame.Width <= 0 || frame.Height <= 0) {
    throw ImageError(std::string(kStage) + ": image has no size");
  }
  check_dimensions(kStage, width, height);
  // The frame's own colour table goes before the file's global one.
  const ColorMapObject* map = frame.ColorMap != nullptr ? frame.ColorMap : gif->SColorMap;
  if (map == nullptr || map->Colors == nullptr) throw ImageError(std::string(kStage) + ": no colour table");
  const Indices indices = read_indices(gif.get());

  const bool covers = right == width && bottom == height && frame.Left == 0 && frame.Top == 0;
  Image image;
  image.width = static_cast<std::uint32_t>(width);
  image.height = static_cast<std::uint32_t>(height);
  // Alpha is added only where a pixel could need it: a transparent colour is named, or the frame
  // leaves part of the image bare.
  image.channels = channels == Channels::keep_alpha && (transparent >= 0 || !covers) ? 4 : 3;
  const std::size_t n = static_cast<std::size_t>(image.channels);
  // The screen outside the frame stays transparent black: the buffer comes
  // zero-filled.
  image.pixels.resize(std::size_t{image.width} * image.height * n);
  const std::uint32_t fw = static_cast<std::uint32_t>(frame.Width);
  for (std::uint32_t y = 0; y < static_cast<std::uint32_t>(frame.Height); ++y) {
    // The frame's row y lands at its offset in the image: width 10, Left 2, Top 1 and 3 channels
    // put row 0 at byte (1 * 10 + 2) * 3 = 36.
    std::uint8_t* out =
        image.pixels.data() + ((std::size_t{y} + static_cast<std::uint32_t>(frame.Top)) * image.width +
                               static_cast<std::uint32_t>(frame.Left)) * n;
    const GifPixelType* in = indices.data() + std::size_t{y} * fw;
    for (std::uint32_t x = 0; x < fw; ++x, out += n) {
      const int index = in[x];
      // Skipped pixels keep their zeros: transparent with four channels, plain black with three.
      if (index == transparent) continue;
      // An index past the table is left black.
      if (index < map->ColorCount) {
        const GifColorType& c = map->Colors[index];
        out[0] = c.Red;
        out[1] = c.Green;
        out[2] = c.Blue;
      }
      if (n == 4) out[3] = 255;
    }
  }
  return image;
}

}  // namespace compressor
