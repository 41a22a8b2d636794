// SPDX-License-Identifier: BSD-3-Clause
// Decodes one image to a long edge, for peak-memory runs under
// /usr/bin/time -v, and optionally writes the result as a binary PPM:
//   resize_rss FILE LONG_EDGE [shrink|full] [OUT.ppm]
// shrink (the default): decode_resized, where JPEG shrinks on load;
// full: a full decode, then resize_image.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "codecs/Codecs.hpp"
#include "resize/Resize.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: resize_rss FILE LONG_EDGE [shrink|full] [OUT.ppm]\n");
    return 2;
  }
  // Sized first: a vector grown while reading would double the file's share of the peak.
  std::ifstream in(argv[1], std::ios::binary | std::ios::ate);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  const compressor::ResizeRequest request{.long_edge = static_cast<std::uint32_t>(std::atoi(argv[2]))};
  compressor::Image out;
  if (argc > 3 && std::strcmp(argv[3], "full") == 0) {
    const compressor::Image full = compressor::decode_image(bytes, compressor::Channels::rgb);
    const auto [w, h] = compressor::fit_inside(full.width, full.height, request);
    out = compressor::resize_image(full, w, h);
  } else {
    out = compressor::decode_resized(bytes, compressor::Channels::rgb, request);
  }
  if (argc > 4) {
    std::ofstream ppm(argv[4], std::ios::binary);
    ppm << "P6\n" << out.width << ' ' << out.height << "\n255\n";
    ppm.write(reinterpret_cast<const char*>(out.pixels.data()), static_cast<std::streamsize>(out.pixels.size()));
  }
  std::printf("%ux%u\n", out.width, out.height);
  return 0;
}
