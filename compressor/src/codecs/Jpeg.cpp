// SPDX-License-Identifier: BSD-3-Clause
#include "codecs/Codecs.hpp"
#include "codecs/JpegRows.hpp"
#include "codecs/ColorTransform.hpp"
#include "metadata/Metadata.hpp"
#include "metadata/MetadataPolicy.hpp"
#include "codecs/ScanSearch.hpp"

#include <compressor/Errors.hpp>

#include <algorithm>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

// jpeglib.h needs size_t and FILE declared first.
#include <jerror.h>
#include <jpeglib.h>

namespace compressor {
namespace {

// libjpeg reports errors through error_exit, which must not return. We
// longjmp back to guarded() below; the frames it skips are libjpeg's and a
// lambda that holds nothing with a destructor, so no C++ object is lost.
struct JpegError {
  jpeg_error_mgr pub{};
  std::jmp_buf jump{};
  char message[JMSG_LENGTH_MAX] = {};

  JpegError() {
    jpeg_std_error(&pub);
    pub.error_exit = &error_exit;
    pub.emit_message = &emit_message;
    pub.output_message = [](j_common_ptr) {};
  }

  static void error_exit(j_common_ptr cinfo) {
    auto* self = reinterpret_cast<JpegError*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, self->message);
    std::longjmp(self->jump, 1);
  }

  // libjpeg goes on after a warning. After most it fills in data it could
  // not read (grey or repeated blocks): a result made from that would quietly
  // damage the photo, so those are errors. The others leave every pixel as
  // the encoder wrote it: header oddities, and stray bytes between segments,
  // which the decoder skips whole (the entropy decoder reports a marker met
  // inside data as premature end first).
  static bool harmless(int code) {
    return code == JWRN_JFIF_MAJOR || code == JWRN_ADOBE_XFORM || code == JWRN_EXTRANEOUS_DATA;
  }
  static void emit_message(j_common_ptr cinfo, int level) {
    if (level >= 0 || harmless(cinfo->err->msg_code)) return;
    error_exit(cinfo);
  }
};

template <class Body>
bool guarded(JpegError& err, Body&& body) {
  if (setjmp(err.jump) != 0) return false;
  body();
  return true;
}

[[noreturn]] void fail(const char* stage, const JpegError& err) {
  throw ImageError(std::string(stage) + ": " + err.message);
}

struct Decompress {
  jpeg_decompress_struct cinfo{};
  explicit Decompress(JpegError& err) {
    cinfo.err = &err.pub;
    if (!guarded(err, [&] { jpeg_create_decompress(&cinfo); })) fail("jpeg decode", err);
  }
  ~Decompress() { jpeg_destroy_decompress(&cinfo); }
  Decompress(const Decompress&) = delete;
  Decompress& operator=(const Decompress&) = delete;
};

struct Compress {
  jpeg_compress_struct cinfo{};
  explicit Compress(JpegError& err) {
    cinfo.err = &err.pub;
    if (!guarded(err, [&] { jpeg_create_compress(&cinfo); })) fail("jpeg encode", err);
  }
  ~Compress() { jpeg_destroy_compress(&cinfo); }
  Compress(const Compress&) = delete;
  Compress& operator=(const Compress&) = delete;
};

// A destination that grows a vector owned by the caller, so nothing the
// encoder allocated is left behind when it fails midway.
struct VectorDestination {
  jpeg_destination_mgr pub{};
  std::vector<std::uint8_t>* out = nullptr;

  // The error is raised after the handler: a longjmp out of a catch block
  // would skip the end of the catch and leave the exception alive.
  static void grow(j_compress_ptr cinfo, std::size_t size) {
    auto* self = reinterpret_cast<VectorDestination*>(cinfo->dest);
    bool failed = false;
    try {
      self->out->resize(size);
    } catch (...) {
      failed = true;
    }
    if (failed) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 0);
  }
  static void init(j_compress_ptr cinfo) {
    auto* self = reinterpret_cast<VectorDestination*>(cinfo->dest);
    grow(cinfo, std::size_t{1} << 16);
    self->pub.next_output_byte = self->out->data();
    self->pub.free_in_buffer = self->out->size();
  }
  static boolean empty(j_compress_ptr cinfo) {
    auto* self = reinterpret_cast<VectorDestination*>(cinfo->dest);
    const std::size_t used = self->out->size();
    grow(cinfo, used * 2);
    self->pub.next_output_byte = self->out->data() + used;
    self->pub.free_in_buffer = self->out->size() - used;
    return TRUE;
  }
  static void term(j_compress_ptr cinfo) {
    auto* self = reinterpret_cast<VectorDestination*>(cinfo->dest);
    self->out->resize(self->out->size() - self->pub.free_in_buffer);
  }

  VectorDestination(j_compress_ptr cinfo, std::vector<std::uint8_t>& buffer) : out(&buffer) {
    pub.init_destination = &init;
    pub.empty_output_buffer = &empty;
    pub.term_destination = &term;
    cinfo->dest = &pub;
  }
};

// The encoder's settings, in one place so they can be tuned on measurements
// (bench/run.sh compares imgslim with other tools; bench/tune/jpegtune.c
// tries single settings and checks that the lossless pass keeps every
// coefficient).
//
// Each costly step runs once. The encoder starts from libjpeg's plain profile
// and adds what decides the coefficients: mozjpeg's quantisation tables
// (index 3), trellis quantisation of AC and DC with end-of-block
// optimisation, and deringing. It writes one progressive scan per band and
// component, the cheapest script under which trellis weighs end-of-block
// runs; the scan search is left to the lossless pass. Measured on the 12
// photographs of bench/run.sh at quality 80 against mozjpeg's default
// profile, which searches scans in both passes: 1.1% fewer bytes at +0.00007
// mean SSIM, and 125 instead of 169 ms/MP of CPU for encoder and lossless
// pass. End-of-block optimisation saves 1.8% at 0.0002 lower SSIM; a lambda
// scale of 14.85 instead of 14.75 buys the SSIM back for 0.7%. No other table
// index and no other lambda pair gives fewer bytes at the same SSIM; 4:4:4
// chroma costs 22% more bytes for +0.0036. On the 16 photographs of the
// current bench/run.sh (jpegtune, quality 80), the trellis options cost
// little CPU: without DC trellis 0.4% more bytes, without end-of-block
// optimisation 1.8% more, and either saves under 2% of the encoder's CPU.
// Scans in trellis save 0.4% of the bytes at 0.0019 lower least SSIM for 9%
// more encoder CPU. The scan search in the encoder (then copied by the
// lossless pass) gives the sampled search's bytes for 45 ms/MP more.
void apply_encoder_settings(jpeg_compress_struct& cinfo, const JpegSettings& settings) {
  static const jpeg_scan_info kBandScans[] = {
      {3, {0, 1, 2}, 0, 0, 0, 0}, {1, {0}, 1, 63, 0, 0}, {1, {1}, 1, 63, 0, 0}, {1, {2}, 1, 63, 0, 0}};
  jpeg_c_set_int_param(&cinfo, JINT_COMPRESS_PROFILE, JCP_FASTEST);
  jpeg_set_defaults(&cinfo);
  jpeg_c_set_int_param(&cinfo, JINT_BASE_QUANT_TBL_IDX, 3);
  jpeg_c_set_bool_param(&cinfo, JBOOLEAN_TRELLIS_QUANT, TRUE);
  jpeg_c_set_bool_param(&cinfo, JBOOLEAN_TRELLIS_QUANT_DC, TRUE);
  jpeg_c_set_bool_param(&cinfo, JBOOLEAN_TRELLIS_EOB_OPT, TRUE);
  jpeg_c_set_float_param(&cinfo, JFLOAT_LAMBDA_LOG_SCALE1, 14.85f);
  jpeg_c_set_bool_param(&cinfo, JBOOLEAN_OVERSHOOT_DERINGING, TRUE);
  if (cinfo.num_components == 3) {
    cinfo.scan_info = kBandScans;
    cinfo.num_scans = 4;
  } else {
    jpeg_simple_progression(&cinfo);
  }
  // 75 is libjpeg's default; set again so that it uses the table chosen above.
  jpeg_set_quality(&cinfo, settings.quality.value_or(75), TRUE);
  // Progressive output always has optimised Huffman tables.
  cinfo.optimize_coding = TRUE;
}

// The lossless pass keeps the coefficients and rewrites only the entropy
// coding (optimize_jpeg copies the ICC profile and the metadata markers),
// with optimised Huffman tables. Its scan script comes from mozjpeg's scan
// search (optimize_scans), run on a sample of the image where one is given
// (ScanSearch.hpp) and on the whole image otherwise. mozjpeg's own fixed
// script is no option: mozjpeg 3.2 drops some chroma coefficients when it
// rewrites with it (jpegtune counts them); a script the search picked keeps
// every coefficient, since the search writes its result with the same scans.
void apply_lossless_settings(jpeg_compress_struct& cinfo, std::span<const jpeg_scan_info> script) {
  if (script.empty()) {
    jpeg_c_set_bool_param(&cinfo, JBOOLEAN_OPTIMIZE_SCANS, TRUE);
    jpeg_simple_progression(&cinfo);
  } else {
    jpeg_c_set_bool_param(&cinfo, JBOOLEAN_OPTIMIZE_SCANS, FALSE);
    cinfo.scan_info = script.data();
    cinfo.num_scans = static_cast<int>(script.size());
  }
  cinfo.optimize_coding = TRUE;
}

// Without a profile: the plain formula. Adobe writes CMYK inverted (0 is
// full ink); plain CMYK is not.
void cmyk_row_to_rgb(const JSAMPLE* cmyk, std::uint8_t* rgb, JDIMENSION width, bool inverted) {
  for (JDIMENSION x = 0; x < width; ++x, cmyk += 4, rgb += 3) {
    const unsigned k = inverted ? cmyk[3] : 255u - cmyk[3];
    for (int i = 0; i < 3; ++i) {
      const unsigned c = inverted ? cmyk[i] : 255u - cmyk[i];
      rgb[i] = static_cast<std::uint8_t>((c * k + 127) / 255);
    }
  }
}


// An ICC profile travels in APP2 markers of at most 65519 bytes each, each
// led by this tag, its 1-based sequence number and the number of markers.
constexpr char kIccTag[] = "ICC_PROFILE";  // with its NUL, 12 bytes
constexpr std::size_t kIccHeader = sizeof kIccTag + 2;
constexpr std::size_t kIccChunk = 65533 - kIccHeader;

bool is_icc_marker(const jpeg_saved_marker_ptr m) {
  return m->marker == JPEG_APP0 + 2 && m->data_length > kIccHeader &&
         std::memcmp(m->data, kIccTag, sizeof kIccTag) == 0;
}

// The profile when every piece is there exactly once; empty otherwise.
std::vector<std::uint8_t> read_icc_profile(const jpeg_decompress_struct& cinfo) {
  jpeg_saved_marker_ptr found[256] = {};
  int count = 0;
  for (jpeg_saved_marker_ptr m = cinfo.marker_list; m != nullptr; m = m->next) {
    if (!is_icc_marker(m)) continue;
    const int seq = m->data[sizeof kIccTag];
    const int total = m->data[sizeof kIccTag + 1];
    if (total == 0 || seq == 0 || seq > total || (count != 0 && total != count) || found[seq] != nullptr) return {};
    count = total;
    found[seq] = m;
  }
  std::vector<std::uint8_t> profile;
  for (int seq = 1; seq <= count; ++seq) {
    if (found[seq] == nullptr) return {};
    profile.insert(profile.end(), found[seq]->data + kIccHeader, found[seq]->data + found[seq]->data_length);
  }
  return profile;
}

void write_icc_profile(jpeg_compress_struct& cinfo, const std::vector<std::uint8_t>& profile) {
  const std::size_t total = (profile.size() + kIccChunk - 1) / kIccChunk;
  if (profile.empty() || total > 255) return;
  for (std::size_t i = 0; i < total; ++i) {
    const std::size_t begin = i * kIccChunk;
    const std::size_t size = std::min(kIccChunk, profile.size() - begin);
    jpeg_write_m_header(&cinfo, JPEG_APP0 + 2, static_cast<unsigned>(size + kIccHeader));
    for (const char c : kIccTag) jpeg_write_m_byte(&cinfo, static_cast<unsigned char>(c));
    jpeg_write_m_byte(&cinfo, static_cast<int>(i + 1));
    jpeg_write_m_byte(&cinfo, static_cast<int>(total));
    for (std::size_t k = 0; k < size; ++k) jpeg_write_m_byte(&cinfo, profile[begin + k]);
  }
}

std::vector<JpegMarker> saved_markers(const jpeg_decompress_struct& cinfo) {
  std::vector<JpegMarker> markers;
  for (jpeg_saved_marker_ptr m = cinfo.marker_list; m != nullptr; m = m->next) {
    markers.push_back({m->marker, {m->data, m->data_length}});
  }
  return markers;
}

// Exif and XMP before the colour profile, as cameras and editors order them.
void write_metadata(jpeg_compress_struct& cinfo, const Image& image) {
  const std::vector<OwnedJpegMarker> markers = jpeg_metadata_markers(image.metadata);
  const auto write = [&](bool app1) {
    for (const OwnedJpegMarker& m : markers) {
      if ((m.code == kJpegApp1) == app1) {
        jpeg_write_marker(&cinfo, m.code, m.data.data(), static_cast<unsigned>(m.data.size()));
      }
    }
  };
  write(true);
  write_icc_profile(cinfo, image.icc_profile);
  write(false);
}

// The Exif orientation of the first APP1 Exif block, 1 without one.
int read_orientation(const jpeg_decompress_struct& cinfo) {
  constexpr char kExif[] = "Exif\0";  // six bytes: "Exif" and two NULs
  for (jpeg_saved_marker_ptr m = cinfo.marker_list; m != nullptr; m = m->next) {
    if (m->marker == JPEG_APP0 + 1 && m->data_length > sizeof kExif &&
        std::memcmp(m->data, kExif, sizeof kExif) == 0) {
      return exif_orientation({m->data + sizeof kExif, m->data_length - sizeof kExif});
    }
  }
  return 1;
}

}  // namespace

unsigned jpeg_scale_eighths(std::uint32_t width, std::uint32_t height, std::uint32_t min_width,
                            std::uint32_t min_height) {
  if (min_width == 0 && min_height == 0) return 8;
  // libjpeg rounds a scaled side up.
  const auto side = [](std::uint64_t s, unsigned eighths) { return (s * eighths + 7) / 8; };
  for (const unsigned eighths : {1u, 2u, 4u}) {
    if (side(width, eighths) >= min_width && side(height, eighths) >= min_height) return eighths;
  }
  return 8;
}

std::pair<std::uint32_t, std::uint32_t> jpeg_upright_size(std::span<const std::uint8_t> data) {
  JpegError err;
  Decompress d(err);
  jpeg_decompress_struct& c = d.cinfo;
  const bool ok = guarded(err, [&] {
    jpeg_mem_src(&c, data.data(), static_cast<unsigned long>(data.size()));
    jpeg_save_markers(&c, JPEG_APP0 + 1, 0xFFFF);
    jpeg_read_header(&c, TRUE);
  });
  if (!ok) fail("jpeg decode", err);
  if (read_orientation(c) >= 5) return {c.image_height, c.image_width};
  return {c.image_width, c.image_height};
}

Image decode_jpeg(std::span<const std::uint8_t> data) { return decode_jpeg(data, JpegDecodeOptions{}); }

// The error manager comes first: libjpeg keeps a pointer to it.
struct JpegRows::State {
  JpegError err;
  Decompress d{err};
  bool cmyk = false;
  bool inverted = false;
  int orientation = 1;
  std::optional<CmykToSrgb> to_srgb;
  std::vector<JSAMPLE> cmyk_row;
  Image info;  // profile and metadata, no pixels
};

JpegRows::JpegRows(std::span<const std::uint8_t> data, const JpegDecodeOptions& options)
    : s_(std::make_unique<State>()) {
  JpegError& err = s_->err;
  jpeg_decompress_struct& c = s_->d.cinfo;
  const bool header_ok = guarded(err, [&] {
    jpeg_mem_src(&c, data.data(), static_cast<unsigned long>(data.size()));
    jpeg_save_markers(&c, JPEG_APP0 + 1, 0xFFFF);
    jpeg_save_markers(&c, JPEG_APP0 + 2, 0xFFFF);
    jpeg_save_markers(&c, JPEG_APP0 + 13, 0xFFFF);
    jpeg_save_markers(&c, JPEG_COM, 0xFFFF);
    jpeg_read_header(&c, TRUE);
  });
  if (!header_ok) fail("jpeg decode", err);
  check_dimensions("jpeg decode", c.image_width, c.image_height);
  s_->cmyk = c.jpeg_color_space == JCS_CMYK || c.jpeg_color_space == JCS_YCCK;
  s_->inverted = c.saw_Adobe_marker != 0;
  std::vector<std::uint8_t> icc = read_icc_profile(c);
  // CMYK becomes sRGB, through its own profile where it has one.
  s_->to_srgb.emplace(s_->cmyk ? icc : std::vector<std::uint8_t>{}, s_->inverted);
  if (is_rgb_icc_profile(icc)) s_->info.icc_profile = std::move(icc);
  s_->orientation = read_orientation(c);
  s_->info.metadata = jpeg_metadata(saved_markers(c));
  c.out_color_space = s_->cmyk ? JCS_CMYK : JCS_RGB;
  // The minimum is of the upright image; orientations 5 to 8 store it turned.
  const bool turned = s_->orientation >= 5 && s_->orientation <= 8;
  const unsigned eighths = jpeg_scale_eighths(c.image_width, c.image_height,
                                              turned ? options.min_height : options.min_width,
                                              turned ? options.min_width : options.min_height);
  if (eighths < 8) {
    c.scale_num = eighths;
    c.scale_denom = 8;
  }
  if (!guarded(err, [&] { jpeg_calc_output_dimensions(&c); })) fail("jpeg decode", err);
  if (s_->cmyk) s_->cmyk_row.resize(std::size_t{c.output_width} * 4);
  if (!guarded(err, [&] { jpeg_start_decompress(&c); })) fail("jpeg decode", err);
}

JpegRows::~JpegRows() = default;

std::uint32_t JpegRows::width() const { return s_->d.cinfo.output_width; }
std::uint32_t JpegRows::height() const { return s_->d.cinfo.output_height; }
int JpegRows::orientation() const { return s_->orientation; }

void JpegRows::read_row(std::uint8_t* rgb) {
  jpeg_decompress_struct& c = s_->d.cinfo;
  JSAMPROW row = s_->cmyk ? s_->cmyk_row.data() : rgb;
  if (!guarded(s_->err, [&] { jpeg_read_scanlines(&c, &row, 1); })) fail("jpeg decode", s_->err);
  if (s_->cmyk && s_->to_srgb->valid()) {
    s_->to_srgb->convert(s_->cmyk_row.data(), rgb, c.output_width);
  } else if (s_->cmyk) {
    cmyk_row_to_rgb(s_->cmyk_row.data(), rgb, c.output_width, s_->inverted);
  }
}

void JpegRows::finish(Image& image) {
  if (!guarded(s_->err, [&] { jpeg_finish_decompress(&s_->d.cinfo); })) fail("jpeg decode", s_->err);
  image.icc_profile = std::move(s_->info.icc_profile);
  image.metadata = std::move(s_->info.metadata);
}

Image decode_jpeg(std::span<const std::uint8_t> data, const JpegDecodeOptions& options) {
  JpegRows rows(data, options);
  Image image;
  image.width = rows.width();
  image.height = rows.height();
  image.channels = 3;
  image.pixels.resize(std::size_t{image.width} * image.height * 3);
  for (std::uint32_t y = 0; y < image.height; ++y) rows.read_row(image.pixels.data() + std::size_t{y} * image.width * 3);
  rows.finish(image);
  apply_orientation(image, rows.orientation());
  return image;
}

std::vector<std::uint8_t> encode_jpeg(const Image& rgb, const JpegSettings& settings) {
  JpegError err;
  Compress e(err);
  jpeg_compress_struct& c = e.cinfo;
  std::vector<std::uint8_t> out;
  VectorDestination dest(&c, out);
  const bool ok = guarded(err, [&] {
    c.image_width = rgb.width;
    c.image_height = rgb.height;
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    apply_encoder_settings(c, settings);
    jpeg_start_compress(&c, TRUE);
    write_metadata(c, rgb);
    const std::size_t stride = std::size_t{rgb.width} * 3;
    while (c.next_scanline < c.image_height) {
      JSAMPROW row = const_cast<JSAMPLE*>(rgb.pixels.data() + c.next_scanline * stride);
      jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
  });
  if (!ok) fail("jpeg encode", err);
  return out;
}

namespace {

// Which markers the lossless pass writes: the ones encode_jpeg wrote, or a
// user's file's to the metadata policy.
enum class MarkerRule { as_written, keep_metadata, drop_metadata };

// A user's file keeps its stored pixels, so its Exif keeps its orientation:
// kept without the thumbnail, or, where it is dropped or cannot be read, an
// Exif of the orientation alone. Its colour profile always stays as it is
// (a CMYK one too: the coefficients are still CMYK).
std::vector<OwnedJpegMarker> policy_markers(const jpeg_decompress_struct& src, bool keep_metadata) {
  const std::vector<JpegMarker> saved = saved_markers(src);
  ImageMetadata metadata;
  if (keep_metadata) metadata = jpeg_metadata(saved);
  constexpr std::string_view kExif{"Exif\0\0", 6};
  metadata.exif.clear();
  for (const JpegMarker& m : saved) {
    if (m.code != kJpegApp1 || m.data.size() < kExif.size() ||
        std::memcmp(m.data.data(), kExif.data(), kExif.size()) != 0) {
      continue;
    }
    const std::span<const std::uint8_t> tiff = m.data.subspan(kExif.size());
    if (keep_metadata) metadata.exif = exif_without_thumbnail(tiff, false);
    if (const int orientation = exif_orientation(tiff); metadata.exif.empty() && orientation != 1) {
      metadata.exif = orientation_only_exif(orientation);
    }
    break;
  }
  std::vector<OwnedJpegMarker> markers = jpeg_metadata_markers(metadata);
  // Exif and XMP, then the profile, then the rest, as write_metadata orders them.
  const auto rest = std::stable_partition(markers.begin(), markers.end(),
                                          [](const OwnedJpegMarker& m) { return m.code == kJpegApp1; });
  std::vector<OwnedJpegMarker> icc;
  for (jpeg_saved_marker_ptr m = src.marker_list; m != nullptr; m = m->next) {
    if (is_icc_marker(m)) icc.push_back({m->marker, {m->data, m->data + m->data_length}});
  }
  markers.insert(rest, std::make_move_iterator(icc.begin()), std::make_move_iterator(icc.end()));
  return markers;
}

std::vector<std::uint8_t> rewrite_entropy_coding(std::span<const std::uint8_t> jpeg, MarkerRule rule) {
  // One error manager for all structs: the writers read the reader's
  // coefficient arrays, so an error can surface through any of them.
  JpegError err;
  Decompress src(err);
  Compress sample(err);
  Compress dst(err);
  std::vector<std::uint8_t> sample_out;
  std::vector<std::uint8_t> out;
  VectorDestination sample_dest(&sample.cinfo, sample_out);
  VectorDestination dest(&dst.cinfo, out);
  jpeg_scan_info script[kMaxScans] = {};
  int scans = 0;
  jvirt_barray_ptr* coefficients = nullptr;
  const bool read = guarded(err, [&] {
    jpeg_mem_src(&src.cinfo, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
    jpeg_save_markers(&src.cinfo, JPEG_APP0 + 1, 0xFFFF);
    jpeg_save_markers(&src.cinfo, JPEG_APP0 + 2, 0xFFFF);
    jpeg_save_markers(&src.cinfo, JPEG_APP0 + 13, 0xFFFF);
    jpeg_save_markers(&src.cinfo, JPEG_COM, 0xFFFF);
    jpeg_read_header(&src.cinfo, TRUE);
    check_dimensions("jpeg optimize", src.cinfo.image_width, src.cinfo.image_height);
    coefficients = jpeg_read_coefficients(&src.cinfo);
  });
  if (!read) fail("jpeg optimize", err);
  // Built outside libjpeg's error handling: vectors must not be jumped over.
  std::vector<OwnedJpegMarker> markers;
  if (rule != MarkerRule::as_written) markers = policy_markers(src.cinfo, rule == MarkerRule::keep_metadata);
  const bool ok = guarded(err, [&] {
    if (start_scan_sample(src.cinfo, sample.cinfo)) {
      apply_lossless_settings(sample.cinfo, {});
      write_scan_sample(src.cinfo, coefficients, sample.cinfo);
      jpeg_finish_compress(&sample.cinfo);
      scans = read_scan_script(sample_out, sample.cinfo, script);
    }
    jpeg_copy_critical_parameters(&src.cinfo, &dst.cinfo);
    // Our decoder reads CMYK without an Adobe marker as not inverted; one
    // added would invert it.
    if (src.cinfo.jpeg_color_space == JCS_CMYK && !src.cinfo.saw_Adobe_marker) dst.cinfo.write_Adobe_marker = FALSE;
    apply_lossless_settings(dst.cinfo, std::span(script, static_cast<std::size_t>(scans)));
    jpeg_write_coefficients(&dst.cinfo, coefficients);
    if (rule == MarkerRule::as_written) {
      for (jpeg_saved_marker_ptr m = src.cinfo.marker_list; m != nullptr; m = m->next) {
        if (is_icc_marker(m) || is_metadata_marker({m->marker, {m->data, m->data_length}})) {
          jpeg_write_marker(&dst.cinfo, m->marker, m->data, m->data_length);
        }
      }
    } else {
      for (const OwnedJpegMarker& m : markers) {
        jpeg_write_marker(&dst.cinfo, m.code, m.data.data(), static_cast<unsigned>(m.data.size()));
      }
    }
    jpeg_finish_compress(&dst.cinfo);
    jpeg_finish_decompress(&src.cinfo);
  });
  if (!ok) fail("jpeg optimize", err);
  return out;
}

}  // namespace

std::vector<std::uint8_t> optimize_jpeg(std::span<const std::uint8_t> jpeg) {
  return rewrite_entropy_coding(jpeg, MarkerRule::as_written);
}

std::vector<std::uint8_t> optimize_jpeg_file(std::span<const std::uint8_t> jpeg, bool keep_metadata) {
  return rewrite_entropy_coding(jpeg, keep_metadata ? MarkerRule::keep_metadata : MarkerRule::drop_metadata);
}

}  // namespace compressor

// libjpeg leaves its system-dependent allocation to the program (jmemsys.h);
// these replace the plain malloc of jmemnobs.c. Whole-image coefficient
// arrays of progressive and optimised coding are large requests, so they get
// the huge-page buffers that pixel buffers use. They live in this file so
// that they are linked whenever libjpeg is.
extern "C" {
#include <jmemsys.h>

void* jpeg_get_small(j_common_ptr, std::size_t size) { return std::malloc(size); }
void jpeg_free_small(j_common_ptr, void* object, std::size_t) { std::free(object); }

// libjpeg frees a large object with a size that differs from the one it
// asked for (its pool header's count leaves out the alignment slack), so
// each object carries the size it was mapped with in front of it.
constexpr std::size_t kLargeHeader = alignof(std::max_align_t);

void* jpeg_get_large(j_common_ptr, std::size_t size) {
  try {
    std::uint8_t* p = compressor::LargeBufferAllocator<std::uint8_t>().allocate(size + kLargeHeader);
    std::memcpy(p, &size, sizeof size);
    return p + kLargeHeader;
  } catch (const std::bad_alloc&) {
    return nullptr;  // libjpeg reports JERR_OUT_OF_MEMORY
  }
}
void jpeg_free_large(j_common_ptr, void* object, std::size_t) {
  std::uint8_t* p = static_cast<std::uint8_t*>(object) - kLargeHeader;
  std::size_t size = 0;
  std::memcpy(&size, p, sizeof size);
  compressor::LargeBufferAllocator<std::uint8_t>().deallocate(p, size + kLargeHeader);
}

std::size_t jpeg_mem_available(j_common_ptr, std::size_t, std::size_t max_bytes_needed, std::size_t) {
  return max_bytes_needed;
}
void jpeg_open_backing_store(j_common_ptr cinfo, backing_store_ptr, long) { ERREXIT(cinfo, JERR_NO_BACKING_STORE); }
long jpeg_mem_init(j_common_ptr) { return 0; }
void jpeg_mem_term(j_common_ptr) {}
}
