// SPDX-License-Identifier: BSD-3-Clause
// Encodes one image file as WebP, AVIF or JPEG XL from its decoded pixels, or
// recompresses a JPEG as JPEG XL, for bench/formats.py:
//   formats_encode IN OUT webp|avif|jxl|jxl-jpeg [QUALITY [THREADS]]
// Prints "bytes milliseconds lossless"; the time covers the encode alone.
#include <chrono>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "codecs/Formats.hpp"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s IN OUT webp|avif|jxl|jxl-jpeg [QUALITY [THREADS]]\n", argv[0]);
    return 2;
  }
  try {
    std::ifstream in(argv[1], std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string format = argv[3];
    compressor::EncodeSettings settings;
    if (argc > 4) settings.quality = std::stoi(argv[4]);
    if (argc > 5) settings.threads = static_cast<unsigned>(std::stoul(argv[5]));
    const bool recompress = format == "jxl-jpeg";
    compressor::Image image;
    if (!recompress) image = compressor::decode_image(bytes, compressor::Channels::keep_alpha);
    const auto start = std::chrono::steady_clock::now();
    const compressor::Encoded out =
        recompress ? compressor::Encoded{compressor::recompress_jpeg_to_jxl(bytes, settings.threads), true}
                   : compressor::encode_as(compressor::format_from_name(format).value(), image, settings);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::ofstream(argv[2], std::ios::binary)
        .write(reinterpret_cast<const char*>(out.bytes.data()), static_cast<std::streamsize>(out.bytes.size()));
    std::printf("%zu %.1f %d\n", out.bytes.size(), ms, out.lossless ? 1 : 0);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
