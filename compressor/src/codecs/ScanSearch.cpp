// SPDX-License-Identifier: BSD-3-Clause
#include "codecs/ScanSearch.hpp"

#include <algorithm>
#include <cstring>

namespace compressor {
namespace {

// One row of MCUs in every kStride is sampled, and at least kMinRows rows:
// below that the sample is taken denser, and an image with fewer rows than
// two per sample is searched whole. Measured on 16 photographs of 4 to 15
// megapixels: a stride of 16 gives the full search's bytes within 0.005%,
// 32 within 0.09%.
constexpr JDIMENSION kStride = 16;
constexpr JDIMENSION kMinRows = 8;

JDIMENSION mcu_rows(const jpeg_decompress_struct& src) {
  const JDIMENSION height = 8 * static_cast<JDIMENSION>(src.max_v_samp_factor);
  return (src.image_height + height - 1) / height;
}

// The last row is left out: it may be partial, and the sample's rows must
// be whole.
JDIMENSION stride(const jpeg_decompress_struct& src) {
  return std::min(kStride, (mcu_rows(src) - 1) / kMinRows);
}

JDIMENSION sampled_rows(const jpeg_decompress_struct& src) {
  const JDIMENSION s = stride(src);
  return (mcu_rows(src) - 1 + s - 1) / s;
}

}  // namespace

bool start_scan_sample(jpeg_decompress_struct& src, jpeg_compress_struct& sample) {
  if (mcu_rows(src) < 2 * kMinRows + 1 || stride(src) < 2) return false;
  jpeg_copy_critical_parameters(&src, &sample);
  sample.image_height = sampled_rows(src) * 8 * static_cast<JDIMENSION>(src.max_v_samp_factor);
  return true;
}

void write_scan_sample(jpeg_decompress_struct& src, jvirt_barray_ptr* coefficients, jpeg_compress_struct& sample) {
  const JDIMENSION rows = sampled_rows(src);
  const JDIMENSION step = stride(src);
  // The encoder keeps this list until the sample is finished.
  auto* arrays = static_cast<jvirt_barray_ptr*>((*sample.mem->alloc_small)(
      reinterpret_cast<j_common_ptr>(&sample), JPOOL_IMAGE, sizeof(jvirt_barray_ptr) * MAX_COMPONENTS));
  for (int ci = 0; ci < src.num_components; ++ci) {
    const jpeg_component_info& comp = src.comp_info[ci];
    const auto v = static_cast<JDIMENSION>(comp.v_samp_factor);
    arrays[ci] = (*sample.mem->request_virt_barray)(reinterpret_cast<j_common_ptr>(&sample), JPOOL_IMAGE, FALSE,
                                                    comp.width_in_blocks, rows * v, v);
  }
  // This realizes the arrays; the encoder reads them only when the sample
  // is finished.
  jpeg_write_coefficients(&sample, arrays);
  for (int ci = 0; ci < src.num_components; ++ci) {
    const jpeg_component_info& comp = src.comp_info[ci];
    const auto v = static_cast<JDIMENSION>(comp.v_samp_factor);
    for (JDIMENSION k = 0; k < rows; ++k) {
      JBLOCKARRAY from =
          (*src.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&src), coefficients[ci], k * step * v, v, FALSE);
      JBLOCKARRAY to =
          (*sample.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&sample), arrays[ci], k * v, v, TRUE);
      for (JDIMENSION r = 0; r < v; ++r) std::memcpy(to[r], from[r], comp.width_in_blocks * sizeof(JBLOCK));
    }
  }
}

int read_scan_script(std::span<const std::uint8_t> jpeg, const jpeg_compress_struct& image,
                     std::span<jpeg_scan_info> script) {
  const std::uint8_t* p = jpeg.data();
  const std::size_t n = jpeg.size();
  std::size_t count = 0;
  std::size_t i = 2;  // after SOI
  while (i + 4 <= n) {
    if (p[i] != 0xFF || p[i + 1] == 0xFF) {
      ++i;
      continue;
    }
    const int marker = p[i + 1];
    if (marker == 0xD9) break;  // EOI
    const std::size_t length = std::size_t{p[i + 2]} << 8 | p[i + 3];
    if (i + 2 + length > n) return 0;
    if (marker == 0xDA) {  // SOS: Ns, Ns selector and table pairs, Ss, Se, Ah and Al
      const std::uint8_t* h = p + i + 4;
      const int components = h[0];
      if (count == script.size() || components < 1 || components > MAX_COMPS_IN_SCAN ||
          length != 6 + 2 * std::size_t(components))
        return 0;
      jpeg_scan_info& scan = script[count++];
      scan.comps_in_scan = components;
      for (int c = 0; c < components; ++c) {
        int index = -1;
        for (int k = 0; k < image.num_components; ++k) {
          if (image.comp_info[k].component_id == h[1 + 2 * c]) index = k;
        }
        if (index < 0) return 0;
        scan.component_index[c] = index;
      }
      scan.Ss = h[1 + 2 * components];
      scan.Se = h[2 + 2 * components];
      scan.Ah = h[3 + 2 * components] >> 4;
      scan.Al = h[3 + 2 * components] & 15;
      // The entropy-coded data runs to the next marker that is neither a
      // stuffed zero nor a restart marker.
      i += 2 + length;
      while (i + 1 < n && !(p[i] == 0xFF && p[i + 1] != 0 && (p[i + 1] < 0xD0 || p[i + 1] > 0xD7))) ++i;
    } else {
      i += 2 + length;
    }
  }
  return static_cast<int>(count);
}

}  // namespace compressor
