// SPDX-License-Identifier: BSD-3-Clause
#include "Crafted.hpp"

#include <spng.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "TestSupport.hpp"

namespace testing_support {
namespace {

// Crafts small PNG, JPEG and WebP byte streams whose headers can claim sizes their data does not
// back, decodes and compares images, and runs a function in a forked child. PNG builders work on
// lists of PngChunk: png_chunks splits a file, the builders pick or make chunks, and
// png_from_chunks adds signature, lengths and CRCs, so changed data needs no other repair. The
// WebP builders fill in chunks and leave the outer header to riff_webp. PNG stores numbers
// big-endian and RIFF little-endian, hence the two kinds of put helper.
std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
void put_be32(std::vector<std::uint8_t>& v, std::uint32_t x) {
  for (int s = 24; s >= 0; s -= 8) v.push_back(static_cast<std::uint8_t>(x >> s));
}
void put_be16(std::vector<std::uint8_t>& v, std::uint16_t x) {
  v.push_back(static_cast<std::uint8_t>(x >> 8));
  v.push_back(static_cast<std::uint8_t>(x));
}
// Writes the low `bytes` bytes of x, least significant first, and drops the rest: 10 in 4 bytes
// becomes 0a 00 00 00.
void put_le(std::vector<std::uint8_t>& v, std::uint32_t x, int bytes) {
  for (int i = 0; i < bytes; ++i) v.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
}
void append(std::vector<std::uint8_t>& v, std::string_view text) {
  for (const char c : text) v.push_back(static_cast<std::uint8_t>(c));
}

// An APNG frame control chunk for a full-size frame shown for 0.1 s.
PngChunk frame_control(std::uint32_t sequence, std::uint32_t width, std::uint32_t height) {
  PngChunk c{"fcTL", {}};
  put_be32(c.data, sequence);
  put_be32(c.data, width);
  put_be32(c.data, height);
  // Zero x and y offsets, since a full-size frame only fits the canvas from its corner.
  put_be32(c.data, 0);
  put_be32(c.data, 0);
  // The delay is a fraction of a second, numerator first: 1/10.
  put_be16(c.data, 1);
  put_be16(c.data, 10);
  c.data.push_back(0);  // dispose: none
  c.data.push_back(0);  // blend: source
  return c;
}

std::vector<std::uint8_t> riff_webp(const std::vector<std::uint8_t>& chunks) {
  std::vector<std::uint8_t> out;
  append(out, "RIFF");
  // The RIFF size counts what follows its own field: the four letters "WEBP" and the chunks. An
  // 18-byte chunk gives 22, in a file of 30 bytes.
  put_le(out, static_cast<std::uint32_t>(4 + chunks.size()), 4);
  append(out, "WEBP");
  out.insert(out.end(), chunks.begin(), chunks.end());
  return out;
}

}  // namespace

std::vector<PngChunk> png_chunks(std::span<const std::uint8_t> png) {
  std::vector<PngChunk> chunks;
  // Steps over the 8-byte signature without checking it.
  std::size_t pos = 8;
  // Each chunk costs 12 bytes besides its data: length, type and CRC, four each. A tail shorter
  // than that ends the loop silently.
  while (pos + 12 <= png.size()) {
    const std::uint32_t length = be32(png.data() + pos);
    if (pos + 12 + length > png.size()) throw std::runtime_error("png_chunks: truncated chunk");
    const auto* type = png.data() + pos + 4;
    // The stored CRC is neither checked nor kept; png_from_chunks computes a new one.
    chunks.push_back({std::string(type, type + 4), {type + 4, type + 4 + length}});
    pos += 12 + length;
  }
  return chunks;
}

std::vector<std::uint8_t> png_from_chunks(const std::vector<PngChunk>& chunks) {
  std::vector<std::uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  for (const PngChunk& c : chunks) {
    put_be32(out, static_cast<std::uint32_t>(c.data.size()));
    // Taken after the length is written, because the CRC covers the type and data but not the
    // length.
    const std::size_t start = out.size();
    append(out, c.type);
    out.insert(out.end(), c.data.begin(), c.data.end());
    put_be32(out, static_cast<std::uint32_t>(crc32(0, out.data() + start, static_cast<uInt>(out.size() - start))));
  }
  return out;
}

std::vector<std::uint8_t> animated_png(const compressor::Image& first, const compressor::Image& second) {
  const std::vector<PngChunk> a = png_chunks(encode_png(first));
  const std::vector<PngChunk> b = png_chunks(encode_png(second));
  // The first chunk is IHDR, so the canvas has the size of `first`. Of the other chunks only the
  // image data is carried over.
  std::vector<PngChunk> out = {a.front()};
  PngChunk actl{"acTL", {}};
  put_be32(actl.data, 2);  // frames
  put_be32(actl.data, 0);  // loop for ever
  out.push_back(actl);
  // One counter runs through both fcTL and fdAT, as APNG requires. With a single IDAT in `second`
  // the numbers are fcTL 0, fcTL 1, fdAT 2.
  std::uint32_t sequence = 0;
  // A frame control ahead of the IDAT chunks makes the default image the first frame of the
  // animation, which is why acTL counts two.
  out.push_back(frame_control(sequence++, first.width, first.height));
  for (const PngChunk& c : a) {
    if (c.type == "IDAT") out.push_back(c);
  }
  out.push_back(frame_control(sequence++, second.width, second.height));
  for (const PngChunk& c : b) {
    if (c.type != "IDAT") continue;
    // An fdAT chunk is IDAT data behind a four-byte sequence number, so the compressed bytes can
    // be moved over unchanged.
    PngChunk fdat{"fdAT", {}};
    fdat.data.reserve(4 + c.data.size());
    put_be32(fdat.data, sequence++);
    fdat.data.insert(fdat.data.end(), c.data.begin(), c.data.end());
    out.push_back(fdat);
  }
  out.push_back({"IEND", {}});
  return png_from_chunks(out);
}

std::vector<std::uint8_t> png_claiming(std::uint32_t width, std::uint32_t height, bool interlaced) {
  PngChunk ihdr{"IHDR", {}};
  put_be32(ihdr.data, width);
  put_be32(ihdr.data, height);
  // Bit depth 8, colour type 2 (RGB), the standard compression and filter methods, then the
  // interlace method, where 1 is Adam7.
  ihdr.data.insert(ihdr.data.end(), {8, 2, 0, 0, static_cast<std::uint8_t>(interlaced ? 1 : 0)});
  // One filtered row of three pixels, far too little for the claimed size.
  const std::uint8_t row[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  std::vector<std::uint8_t> idat(compressBound(sizeof row));
  // Goes into compress as the room available and comes back as the bytes written, to which the
  // buffer is then cut.
  uLongf size = idat.size();
  compress(idat.data(), &size, row, sizeof row);
  idat.resize(size);
  return png_from_chunks({ihdr, {"IDAT", idat}, {"IEND", {}}});
}

std::vector<std::uint8_t> jpeg_claiming(std::uint16_t width, std::uint16_t height, bool progressive) {
  const char* name = progressive ? "progressive.jpg" : "sample420.jpg";
  std::vector<std::uint8_t> jpeg = read_bytes(std::filesystem::path(IMGSLIM_TEST_DATA) / "jpeg" / name);
  // Walk the marker segments up to the frame header and patch its size fields.
  std::size_t pos = 2;
  // Nine bytes reach the end of the width field: marker 2, length 2, precision 1, height 2, width
  // 2.
  while (pos + 9 <= jpeg.size() && jpeg[pos] == 0xFF) {
    const std::uint8_t marker = jpeg[pos + 1];
    // C0 to CF are frame headers except C4 (Huffman tables), C8 (reserved) and CC (arithmetic
    // coding conditions), whose bytes must not be patched as sizes.
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      // Height comes before width in the header, high byte first: 300 is stored as 01 2c. The scan
      // data still codes the sample's real size.
      jpeg[pos + 5] = static_cast<std::uint8_t>(height >> 8);
      jpeg[pos + 6] = static_cast<std::uint8_t>(height);
      jpeg[pos + 7] = static_cast<std::uint8_t>(width >> 8);
      jpeg[pos + 8] = static_cast<std::uint8_t>(width);
      return jpeg;
    }
    // The segment length includes its own two bytes but not the marker, so a length of 16 moves on
    // by 18.
    pos += 2 + (std::size_t{jpeg[pos + 2]} << 8 | jpeg[pos + 3]);
  }
  throw std::runtime_error("jpeg_claiming: no frame header");
}

std::vector<std::uint8_t> webp_claiming(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> chunk;
  append(chunk, "VP8L");
  // Payload size: signature 1, packed header 4, filler 5. It is even, so RIFF needs no padding
  // byte.
  put_le(chunk, 10, 4);
  chunk.push_back(0x2f);
  // Each side is stored minus one in 14 bits: 2 x 2 gives 1 | 1 << 14 = 0x4001, and 16384 just
  // fits. A side of 0 would wrap and spill into the other fields.
  put_le(chunk, (width - 1) | (height - 1) << 14, 4);  // alpha unused, version 0
  chunk.insert(chunk.end(), {0, 0, 0, 0, 0});
  return riff_webp(chunk);
}

std::vector<std::uint8_t> webp_canvas_claiming(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> chunks;
  append(chunks, "VP8X");
  // Payload size: flags 4, then canvas width and height in 3 bytes each, both stored minus one.
  put_le(chunks, 10, 4);
  put_le(chunks, 0, 4);  // no features
  put_le(chunks, width - 1, 3);
  put_le(chunks, height - 1, 3);
  // The one image inside is a tiny lossless one.
  const std::vector<std::uint8_t> tiny = webp_claiming(2, 2);
  // Skips the inner file's "RIFF", size and "WEBP", 12 bytes, to leave the bare VP8L chunk;
  // riff_webp adds the outer header.
  chunks.insert(chunks.end(), tiny.begin() + 12, tiny.end());
  return riff_webp(chunks);
}

compressor::Image premultiplied(const compressor::Image& image) {
  compressor::Image out;
  out.width = image.width;
  out.height = image.height;
  out.channels = 4;
  out.pixels.resize(std::size_t{image.width} * image.height * 4);
  const std::size_t n = std::size_t{image.width} * image.height;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* p = image.pixels.data() + i * static_cast<std::size_t>(image.channels);
    const unsigned alpha = image.channels == 4 ? p[3] : 255u;
    // Adding 127 rounds to nearest: 10 at alpha 100 is 3.92 and becomes 1127 / 255 = 4. Alpha 255
    // keeps the sample and alpha 0 gives 0.
    for (int c = 0; c < 3; ++c) out.pixels[i * 4 + c] = static_cast<std::uint8_t>((p[c] * alpha + 127) / 255);
    out.pixels[i * 4 + 3] = static_cast<std::uint8_t>(alpha);
  }
  return out;
}

namespace {

compressor::Image png_rgba(std::span<const std::uint8_t> png, bool apply_gamma) {
  std::unique_ptr<spng_ctx, void (*)(spng_ctx*)> ctx(spng_ctx_new(0), spng_ctx_free);
  spng_set_png_buffer(ctx.get(), png.data(), png.size());
  spng_ihdr ihdr{};
  std::size_t size = 0;
  if (spng_get_ihdr(ctx.get(), &ihdr) != 0 || spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size) != 0) {
    throw std::runtime_error("png_as_shown: not a PNG");
  }
  compressor::Image image;
  image.width = ihdr.width;
  image.height = ihdr.height;
  image.channels = 4;
  image.pixels.resize(size);
  // Both callers get tRNS turned into alpha, so their results can differ only by gamma.
  const int flags = SPNG_DECODE_TRNS | (apply_gamma ? SPNG_DECODE_GAMMA : 0);
  if (spng_decode_image(ctx.get(), image.pixels.data(), size, SPNG_FMT_RGBA8, flags) != 0) {
    throw std::runtime_error("png_as_shown: cannot decode");
  }
  return image;
}

}  // namespace

compressor::Image png_as_shown(std::span<const std::uint8_t> png) { return png_rgba(png, true); }
compressor::Image png_as_stored(std::span<const std::uint8_t> png) { return png_rgba(png, false); }

double luma_psnr(const compressor::Image& a, const compressor::Image& b) {
  if (a.width != b.width || a.height != b.height) return 0.0;
  const std::size_t n = std::size_t{a.width} * a.height;
  const auto luma = [](const compressor::Image& image, std::size_t i) {
    // Steps by each image's own channel count, so RGB can be compared with RGBA; alpha plays no
    // part.
    const std::uint8_t* p = image.pixels.data() + i * static_cast<std::size_t>(image.channels);
    return 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2];
  };
  double sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double d = luma(a, i) - luma(b, i);
    sum += d * d;
  }
  const double mse = sum / static_cast<double>(n);
  // 99 stands for the infinite ratio of equal luma. A difference of 1 in every pixel gives about
  // 48.1 dB.
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

ChildOutcome in_child(const std::function<std::string()>& body, std::size_t address_space_margin) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::close(fds[0]);
    if (address_space_margin > 0) {
      std::ifstream status("/proc/self/status");
      std::size_t vm_kb = 0;
      for (std::string line; std::getline(status, line);) {
        // stoul skips the blanks after the label and stops at the unit.
        if (line.starts_with("VmSize:")) vm_kb = std::stoul(line.substr(7));
      }
      const rlim_t limit = vm_kb * 1024 + address_space_margin;
      const rlimit rl{limit, limit};
      // Exits with 4 rather than running the body without the limit it was asked to have.
      if (vm_kb == 0 || ::setrlimit(RLIMIT_AS, &rl) != 0) ::_exit(4);
    }
    // ru_maxrss is a peak that never falls, so a body staying below the earlier peak reports a
    // growth of 0.
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    const auto start = std::chrono::steady_clock::now();
    std::string message;
    try {
      message = body();
    } catch (...) {
      ::_exit(3);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    // The numbers take the first line and the message the rest, so the message may hold newlines
    // itself.
    const std::string report =
        std::to_string(seconds) + " " + std::to_string(after.ru_maxrss - before.ru_maxrss) + "\n" + message;
    const char* p = report.data();
    std::size_t left = report.size();
    // write may take only part of the report, so it goes on from where the last call stopped.
    while (left > 0) {
      const ssize_t n = ::write(fds[1], p, left);
      if (n <= 0) ::_exit(5);
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  // Reads to the end before waiting: a child whose report overfills the pipe blocks until it is
  // drained. The end is seen only because the parent has closed its own write end.
  std::string report;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ChildOutcome outcome;
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  const std::size_t newline = report.find('\n');
  // Without a newline the child ended before reporting, and the outcome keeps its defaults beside
  // the status.
  if (newline != std::string::npos) {
    std::sscanf(report.c_str(), "%lf %ld", &outcome.seconds, &outcome.extra_rss_kb);
    outcome.message = report.substr(newline + 1);
  }
  return outcome;
}

}  // namespace testing_support
