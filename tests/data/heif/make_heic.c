// SPDX-License-Identifier: BSD-3-Clause
// Writes a HEIC as a phone does: HEVC, a display orientation (irot and imir
// boxes: by default turned a quarter clockwise, or the Exif orientation given
// last), a Display P3 profile and an Exif block that states the same
// orientation. Debian's libheif with its x265 encoder:
//   cc make_heic.c $(pkg-config --cflags --libs libheif) -o make_heic
//   convert ../jpeg/source.png source.ppm
//   ./make_heic source.ppm ../DisplayP3.icc rotated.heic
//   ./make_heic source.ppm ../DisplayP3.icc transposed.heic 5
#include <libheif/heif.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void check(struct heif_error e) {
  if (e.code != heif_error_Ok) {
    fprintf(stderr, "%s\n", e.message);
    exit(1);
  }
}

static unsigned char* slurp(const char* path, size_t* size) {
  FILE* f = fopen(path, "rb");
  if (!f) exit(1);
  fseek(f, 0, SEEK_END);
  *size = (size_t)ftell(f);
  fseek(f, 0, SEEK_SET);
  unsigned char* data = malloc(*size);
  if (fread(data, 1, *size, f) != *size) exit(1);
  fclose(f);
  return data;
}

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) return 2;
  const int orientation = argc == 5 ? atoi(argv[4]) : 6;
  if (orientation < 1 || orientation > 8) return 2;
  size_t ppm_size = 0, icc_size = 0;
  unsigned char* ppm = slurp(argv[1], &ppm_size);
  unsigned char* icc = slurp(argv[2], &icc_size);
  int width = 0, height = 0, max = 0, used = 0;
  if (sscanf((const char*)ppm, "P6 %d %d %d%n", &width, &height, &max, &used) != 3 || max != 255) return 1;
  const unsigned char* pixels = ppm + used + 1;

  struct heif_image* image = NULL;
  check(heif_image_create(width, height, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &image));
  check(heif_image_add_plane(image, heif_channel_interleaved, width, height, 8));
  int stride = 0;
  unsigned char* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
  for (int y = 0; y < height; ++y) memcpy(plane + y * stride, pixels + y * width * 3, (size_t)width * 3);
  check(heif_image_set_raw_color_profile(image, "prof", icc, icc_size));

  struct heif_context* ctx = heif_context_alloc();
  struct heif_encoder* encoder = NULL;
  check(heif_context_get_encoder_for_format(ctx, heif_compression_HEVC, &encoder));
  check(heif_encoder_set_lossy_quality(encoder, 90));
  struct heif_encoding_options* options = heif_encoding_options_alloc();
  options->image_orientation = (enum heif_orientation)orientation;
  struct heif_image_handle* handle = NULL;
  check(heif_context_encode_image(ctx, image, encoder, options, &handle));
  // Exif in TIFF layout: one entry, the orientation.
  const unsigned char exif[] = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1,
                                0, (unsigned char)orientation, 0, 0, 0, 0, 0, 0};
  check(heif_context_add_exif_metadata(ctx, handle, exif, sizeof exif));
  check(heif_context_write_to_file(ctx, argv[3]));
  return 0;
}
