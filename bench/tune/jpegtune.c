// SPDX-License-Identifier: BSD-3-Clause
/* Tries encoder and lossless-pass settings on one JPEG, the way imgslim's
 * JPEG route uses mozjpeg: decode to RGB, encode, lossless rewrite.
 *   jpegtune IN.jpg OUT.jpg [key=value ...]
 * Keys (unset ones keep the profile's value):
 *   q                quality for jpeg_set_quality (80)
 *   profile          fast (JCP_FASTEST) or max (mozjpeg's default)
 *   tbl              base quantisation table index, 0..8
 *   trellis, dctrellis, eob, scantrellis, qopt, loops, l1, l2, dcw
 *                    trellis quantisation: on, on for DC, end-of-block
 *                    optimisation, scans in trellis, table optimisation,
 *                    loops, lambda log scales 1 and 2, delta-DC weight
 *   dering, fdct, smooth, sub (420|422|444), dcmode, lwt, opt, optscans
 *   prog             0 baseline, 1 jpeg_simple_progression, 2 one scan per
 *                    band and component (imgslim's encoder)
 *   lossless         optscans (imgslim's lossless pass), simple (mozjpeg's
 *                    fixed script), std (libjpeg's script), baseline, none,
 *                    own (the encoded file's own script), sampleN (the
 *                    search on every Nth row of MCUs, then that script)
 *   script           1: print the lossless pass's script of own and sampleN
 *   reps             repetitions (3)
 * Build against the mozjpeg that bench/run.sh builds:
 *   m=build-bench/_deps; cc -O2 -o jpegtune bench/tune/jpegtune.c \
 *     -I$m/mozjpeg-build -I$m/mozjpeg-src $m/mozjpeg-build/.libs/libjpeg.a -lm
 * Prints per megapixel the decode, encode and lossless-pass CPU times (least of
 * reps), the encoded and final sizes, and how many DCT coefficients the
 * lossless pass changed (anything but 0 is a bug). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <jpeglib.h>

// Times encoder and lossless-pass settings on one JPEG and reports what they do to its size. main
// turns the key=value arguments into a struct opts, decodes the input to RGB once, then repeats
// encode followed by lossless, which rewrites the encoder's output buffer. For some modes lossless
// takes a scan script from read_scans, directly or through sampled_search. After the timed part,
// coefficient_differences compares the encoded and rewritten streams. The library objects use
// libjpeg's standard error manager, which prints a message and exits, so the helpers return no
// error codes.
static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}
// Ascending order for qsort. Comparing instead of subtracting keeps differences below one: 0.3 and
// 0.1 give 1, where their difference cut to an int would give 0.
static int cmp(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return x < y ? -1 : x > y;
}

// One run's settings. In most fields a negative value means "not given", and encode then leaves
// the library's own setting alone; 0 can't play that part because it means "off". main fills the
// struct by position, so a new or moved field needs the same change in its initialiser.
struct opts {
  int q, fast, trellis, tbl, dering, prog, optscans, opt, sub, reps, eob, loops, scantrellis, fdct, dctrellis, qopt, dcmode, lwt,
      smooth;
  float dcw;
  // These two count as unset at 0, not at -1: encode passes them on when they are above 0.
  float l1, l2;
  const char* lossless;
};

// Returns the whole file in a malloc'd buffer and its length in *size. A file that can't be opened
// or is read short ends the program.
static unsigned char* read_all(const char* path, unsigned long* size) {
  FILE* f = fopen(path, "rb");
  if (!f) { perror(path); exit(1); }
  fseek(f, 0, SEEK_END);
  *size = (unsigned long)ftell(f);
  fseek(f, 0, SEEK_SET);
  unsigned char* buf = malloc(*size);
  if (fread(buf, 1, *size, f) != *size) exit(1);
  fclose(f);
  return buf;
}

// Returns a malloc'd buffer of w * h * 3 bytes, rows top to bottom without padding, the layout
// encode expects.
static unsigned char* decode(unsigned char* data, unsigned long size, int* w, int* h) {
  struct jpeg_decompress_struct d;
  struct jpeg_error_mgr err;
  d.err = jpeg_std_error(&err);
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, data, size);
  jpeg_read_header(&d, TRUE);
  // Has to be set between jpeg_read_header, which picks a default, and jpeg_start_decompress,
  // which fixes it. A greyscale file then also yields three bytes per pixel, as the buffer size
  // assumes.
  d.out_color_space = JCS_RGB;
  jpeg_start_decompress(&d);
  *w = (int)d.output_width;
  *h = (int)d.output_height;
  // The cast makes the product a size_t: 40000 x 20000 x 3 is 2.4 billion, too much for a 32-bit
  // int.
  unsigned char* px = malloc((size_t)*w * *h * 3);
  while (d.output_scanline < d.output_height) {
    JSAMPROW row = px + (size_t)d.output_scanline * *w * 3;
    jpeg_read_scanlines(&d, &row, 1);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  return px;
}

// Compresses px with the settings in o; the result is in *out, allocated by the library and freed
// by the caller. The order of the calls matters, since several library functions read parameters
// set before them and overwrite others.
static unsigned long encode(const unsigned char* px, int w, int h, const struct opts* o, unsigned char** out) {
  struct jpeg_compress_struct c;
  struct jpeg_error_mgr err;
  unsigned long size = 0;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  *out = NULL;
  jpeg_mem_dest(&c, out, &size);
  c.image_width = (JDIMENSION)w;
  c.image_height = (JDIMENSION)h;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  // Goes before jpeg_set_defaults, which reads the profile to choose its defaults. The single
  // parameters follow it, or it would overwrite them.
  if (o->fast) jpeg_c_set_int_param(&c, JINT_COMPRESS_PROFILE, JCP_FASTEST);
  jpeg_set_defaults(&c);
  if (o->tbl >= 0) jpeg_c_set_int_param(&c, JINT_BASE_QUANT_TBL_IDX, o->tbl);
  if (o->trellis >= 0) jpeg_c_set_bool_param(&c, JBOOLEAN_TRELLIS_QUANT, o->trellis);
  // The trellis key switches DC along with AC; dctrellis is applied further down, so it wins for
  // DC when both are given.
  if (o->trellis >= 0) jpeg_c_set_bool_param(&c, JBOOLEAN_TRELLIS_QUANT_DC, o->trellis);
  if (o->dering >= 0) jpeg_c_set_bool_param(&c, JBOOLEAN_OVERSHOOT_DERINGING, o->dering);
  if (o->l1 > 0) jpeg_c_set_float_param(&c, JFLOAT_LAMBDA_LOG_SCALE1, o->l1);
  if (o->l2 > 0) jpeg_c_set_float_param(&c, JFLOAT_LAMBDA_LOG_SCALE2, o->l2);
  if (o->optscans >= 0) jpeg_c_set_bool_param(&c, JBOOLEAN_OPTIMIZE_SCANS, o->optscans);
  // The DC of all three components in one scan, then one AC scan (1-63) each, as a progressive AC
  // scan may hold a single component. It is static because the compressor keeps the pointer rather
  // than a copy.
  static const jpeg_scan_info minimal[4] = {
      {3, {0, 1, 2}, 0, 0, 0, 0}, {1, {0}, 1, 63, 0, 0}, {1, {1}, 1, 63, 0, 0}, {1, {2}, 1, 63, 0, 0}};
  // Comes after the optscans setting because mozjpeg's jpeg_simple_progression reads it: with the
  // search on, it sets up candidate scans instead of a fixed script.
  if (o->prog == 1) jpeg_simple_progression(&c);
  if (o->prog == 2) { jpeg_c_set_bool_param(&c, JBOOLEAN_OPTIMIZE_SCANS, FALSE); c.scan_info = minimal; c.num_scans = 4; }
  // The max profile's defaults already install a progressive script, so baseline has to clear it
  // and turn the scan search off.
  if (o->prog == 0) { c.scan_info = NULL; c.num_scans = 0; jpeg_c_set_bool_param(&c, JBOOLEAN_OPTIMIZE_SCANS, FALSE); }
  if (o->eob >= 0) jpeg_c_set_bool_param(&c, JBOOLEAN_TRELLIS_EOB_OPT, o->eob);
  if (o->loops >= 0) jpeg_c_set_int_param(&c, JINT_TRELLIS_NUM_LOOPS, o->loops);
  if (o->scantrellis >= 0) jpeg_c_set_bool_param(&c, JBOOLEAN_USE_SCANS_IN_TRELLIS, o->scantrellis);
  if (o->dctrellis >= 0) jpeg_c_set_bool_param(&c, JBOOLEAN_TRELLIS_QUANT_DC, o->dctrellis);
  if (o->qopt >= 0) jpeg_c_set_bool_param(&c, JBOOLEAN_TRELLIS_Q_OPT, o->qopt);
  if (o->fdct) c.dct_method = JDCT_FLOAT;
  if (o->smooth >= 0) c.smoothing_factor = o->smooth;
  // Only luma's factors change; chroma stays at 1x1. jpeg_set_defaults gives luma 2x2, which is
  // 4:2:0 already, so 420 needs no branch. For 422, luma 2x1 halves the chroma width and keeps its
  // height.
  if (o->sub == 444) { c.comp_info[0].h_samp_factor = 1; c.comp_info[0].v_samp_factor = 1; }
  if (o->sub == 422) { c.comp_info[0].h_samp_factor = 2; c.comp_info[0].v_samp_factor = 1; }
  if (o->dcmode >= 0) jpeg_c_set_int_param(&c, JINT_DC_SCAN_OPT_MODE, o->dcmode);
  if (o->lwt >= 0) jpeg_c_set_bool_param(&c, JBOOLEAN_USE_LAMBDA_WEIGHT_TBL, o->lwt);
  if (o->dcw >= 0) jpeg_c_set_float_param(&c, JFLOAT_TRELLIS_DELTA_DC_WEIGHT, o->dcw);
  // Rebuilds the quantisation tables from the base table index, so it must follow the tbl setting.
  // TRUE caps the entries at 255, as baseline JPEG requires.
  jpeg_set_quality(&c, o->q, TRUE);
  if (o->opt >= 0) c.optimize_coding = o->opt;
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = (JSAMPROW)(px + (size_t)c.next_scanline * w * 3);
    jpeg_write_scanlines(&c, &row, 1);
  }
  // Flushes the last bytes and stores the final buffer address and length in *out and size;
  // neither can be relied on earlier.
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  return size;
}

/* The scan script of a JPEG stream, read from its SOS headers; component
 * selectors become indices into d's components. Returns the number of scans. */
static int read_scans(const unsigned char* p, unsigned long n, const struct jpeg_decompress_struct* d,
                      jpeg_scan_info* out, int max) {
  int count = 0;
  // Starts after the two-byte SOI marker, which has no length field.
  unsigned long i = 2;
  while (i + 4 <= n && count < max) {
    if (p[i] != 0xFF) { ++i; continue; }
    const int marker = p[i + 1];
    if (marker == 0xD9) break;
    // Fill bytes, stuffed zeros and restart markers carry no length, so the scan moves on by one
    // byte instead of jumping.
    if (marker == 0xFF || marker == 0x00 || (marker >= 0xD0 && marker <= 0xD7)) { ++i; continue; }
    // Big-endian, and it counts its own two bytes but not the marker's, hence the steps of 2 +
    // len.
    const unsigned long len = (unsigned long)p[i + 2] << 8 | p[i + 3];
    if (marker == 0xDA) {
      // Points at the component count, followed by two bytes per component (selector, table
      // numbers), then Ss, Se and a byte holding Ah and Al. With three components these last are
      // h[7], h[8] and h[9].
      const unsigned char* h = p + i + 4;
      jpeg_scan_info* s = &out[count++];
      s->comps_in_scan = h[0];
      for (int c = 0; c < h[0]; ++c)
        for (int k = 0; k < d->num_components; ++k)
          if (d->comp_info[k].component_id == h[1 + 2 * c]) s->component_index[c] = k;
      s->Ss = h[1 + 2 * h[0]];
      s->Se = h[2 + 2 * h[0]];
      s->Ah = h[3 + 2 * h[0]] >> 4;
      s->Al = h[3 + 2 * h[0]] & 15;
      // Entropy-coded data follows the header without a length. It ends at the first 0xFF that is
      // followed by neither a stuffed zero nor a restart marker.
      i += 2 + len;
      /* skip the entropy-coded data */
      while (i + 1 < n && !(p[i] == 0xFF && p[i + 1] != 0 && !(p[i + 1] >= 0xD0 && p[i + 1] <= 0xD7))) ++i;
    } else {
      i += 2 + len;
    }
  }
  return count;
}

/* mozjpeg's scan search on every stride-th iMCU row of the coefficients;
 * returns the script it picked. */
static int sampled_search(struct jpeg_decompress_struct* d, jvirt_barray_ptr* coef, int stride, jpeg_scan_info* out,
                          int max) {
  struct jpeg_compress_struct c;
  struct jpeg_error_mgr err;
  unsigned char* buf = NULL;
  unsigned long size = 0;
  // Rounded up: at height 1000 with a vertical factor of 2, a row is 16 pixels high, so rows =
  // 1015 / 16 = 63, the last one holding 8 pixels.
  const int rows = (int)((d->image_height + d->max_v_samp_factor * 8 - 1) / (d->max_v_samp_factor * 8));
  // With 63 rows and stride 8 this gives (62 + 7) / 8 = 8, that is rows 0, 8, ... 56.
  const int taken = (rows - 1 + stride - 1) / stride; /* never the last, possibly partial, row */
  jvirt_barray_ptr arrays[MAX_COMPONENTS];
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  jpeg_mem_dest(&c, &buf, &size);
  jpeg_copy_critical_parameters(d, &c);
  // Replaces the height just copied from d, so that the compressor expects the sampled rows alone.
  c.image_height = (JDIMENSION)(taken * d->max_v_samp_factor * 8);
  jpeg_c_set_bool_param(&c, JBOOLEAN_OPTIMIZE_SCANS, TRUE);
  jpeg_simple_progression(&c);
  c.optimize_coding = TRUE;
  for (int ci = 0; ci < d->num_components; ++ci) {
    const jpeg_component_info* comp = &d->comp_info[ci];
    arrays[ci] = c.mem->request_virt_barray((j_common_ptr)&c, JPOOL_IMAGE, FALSE, comp->width_in_blocks,
                                            (JDIMENSION)(taken * comp->v_samp_factor), (JDIMENSION)comp->v_samp_factor);
  }
  // Gives the requested arrays their memory, so they can be filled only after this call; the
  // coefficients are read from them in jpeg_finish_compress.
  jpeg_write_coefficients(&c, arrays);
  for (int ci = 0; ci < d->num_components; ++ci) {
    const jpeg_component_info* comp = &d->comp_info[ci];
    const int v = comp->v_samp_factor;
    for (int k = 0; k < taken; ++k) {
      // Rows here are block rows, v to an iMCU row. With stride 4, v = 2 and k = 3, source rows 24
      // and 25 go to rows 6 and 7.
      JBLOCKARRAY from = d->mem->access_virt_barray((j_common_ptr)d, coef[ci], (JDIMENSION)(k * stride * v), (JDIMENSION)v, FALSE);
      JBLOCKARRAY to = c.mem->access_virt_barray((j_common_ptr)&c, arrays[ci], (JDIMENSION)(k * v), (JDIMENSION)v, TRUE);
      for (int r = 0; r < v; ++r) memcpy(to[r], from[r], comp->width_in_blocks * sizeof(JBLOCK));
    }
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  const int n = read_scans(buf, size, d, out, max);
  free(buf);
  return n;
}

// Set by the script key in main and read by lossless, which prints on each repetition.
int print_script = 0;

// Rewrites the JPEG from its quantised coefficients, without going back to pixels, so only the
// entropy coding and scan layout change. The caller frees *out.
static unsigned long lossless(unsigned char* in, unsigned long in_size, const char* mode, unsigned char** out) {
  struct jpeg_decompress_struct d;
  struct jpeg_compress_struct c;
  struct jpeg_error_mgr err;
  unsigned long size = 0;
  d.err = jpeg_std_error(&err);
  c.err = jpeg_std_error(&err);
  jpeg_create_decompress(&d);
  jpeg_create_compress(&c);
  *out = NULL;
  jpeg_mem_dest(&c, out, &size);
  jpeg_mem_src(&d, in, in_size);
  jpeg_read_header(&d, TRUE);
  jvirt_barray_ptr* coef = jpeg_read_coefficients(&d);
  jpeg_copy_critical_parameters(&d, &c);
  c.optimize_coding = TRUE;
  // Static because c.scan_info points at it until jpeg_finish_compress; each call that reads a
  // script overwrites it.
  static jpeg_scan_info script[64];
  int scans = 0;
  // The digits after "sample" are the stride: sample8 searches every eighth row.
  if (strncmp(mode, "sample", 6) == 0) scans = sampled_search(&d, coef, atoi(mode + 6), script, 64);
  if (strcmp(mode, "own") == 0) scans = read_scans(in, in_size, &d, script, 64);
  // A mode that matches no branch, such as optscans, keeps what jpeg_copy_critical_parameters set
  // up, and so does an own or sampleN run that found no scans.
  if (scans > 0) {
    jpeg_c_set_bool_param(&c, JBOOLEAN_OPTIMIZE_SCANS, FALSE);
    c.scan_info = script;
    c.num_scans = scans;
    if (print_script)
      for (int i = 0; i < scans; ++i)
        fprintf(stderr, "scan %d comps %d(%d) %d-%d Ah %d Al %d\n", i, script[i].comps_in_scan, script[i].component_index[0],
                script[i].Ss, script[i].Se, script[i].Ah, script[i].Al);
  } else if (strcmp(mode, "simple") == 0) {
    jpeg_c_set_bool_param(&c, JBOOLEAN_OPTIMIZE_SCANS, FALSE);
    jpeg_simple_progression(&c);
  } else if (strcmp(mode, "std") == 0) {
    jpeg_c_set_bool_param(&c, JBOOLEAN_OPTIMIZE_SCANS, FALSE);
    // Must precede jpeg_simple_progression, which chooses between mozjpeg's and libjpeg's script
    // by the profile.
    jpeg_c_set_int_param(&c, JINT_COMPRESS_PROFILE, JCP_FASTEST);
    jpeg_simple_progression(&c);
  } else if (strcmp(mode, "baseline") == 0) {
    jpeg_c_set_bool_param(&c, JBOOLEAN_OPTIMIZE_SCANS, FALSE);
    c.scan_info = NULL;
    c.num_scans = 0;
  }
  jpeg_write_coefficients(&c, coef);
  jpeg_finish_compress(&c);
  // The coefficient arrays belong to d and are read while c finishes, so d is closed after c.
  jpeg_finish_decompress(&d);
  jpeg_destroy_compress(&c);
  jpeg_destroy_decompress(&d);
  return size;
}

/* Counts the DCT coefficients that differ between two JPEG files of one image. */
static long coefficient_differences(unsigned char* a, unsigned long a_size, unsigned char* b, unsigned long b_size) {
  struct jpeg_decompress_struct d[2];
  struct jpeg_error_mgr err[2];
  jvirt_barray_ptr* coef[2];
  unsigned char* data[2] = {a, b};
  unsigned long size[2] = {a_size, b_size};
  long diffs = 0;
  for (int i = 0; i < 2; ++i) {
    d[i].err = jpeg_std_error(&err[i]);
    jpeg_create_decompress(&d[i]);
    jpeg_mem_src(&d[i], data[i], size[i]);
    jpeg_read_header(&d[i], TRUE);
    coef[i] = jpeg_read_coefficients(&d[i]);
  }
  for (int ci = 0; ci < d[0].num_components; ++ci) {
    const jpeg_component_info* comp = &d[0].comp_info[ci];
    // These dimensions leave out the dummy blocks that pad a partial MCU, so padding doesn't count
    // as a difference.
    for (JDIMENSION row = 0; row < comp->height_in_blocks; ++row) {
      JBLOCKARRAY x = d[0].mem->access_virt_barray((j_common_ptr)&d[0], coef[0][ci], row, 1, FALSE);
      JBLOCKARRAY y = d[1].mem->access_virt_barray((j_common_ptr)&d[1], coef[1][ci], row, 1, FALSE);
      for (JDIMENSION col = 0; col < comp->width_in_blocks; ++col)
        for (int k = 0; k < DCTSIZE2; ++k) diffs += x[0][col][k] != y[0][col][k];
    }
  }
  for (int i = 0; i < 2; ++i) jpeg_destroy_decompress(&d[i]);
  return diffs;
}

int main(int argc, char** argv) {
  if (argc < 3) { fprintf(stderr, "usage: jpegtune IN OUT [key=value...]\n"); return 2; }
  struct opts o = {80, 0, -1, -1, -1, -1, -1, -1, 420, 3, -1, -1, -1, 0, -1, -1, -1, -1, -1, -1.f, 0, 0, "optscans"};
  for (int i = 3; i < argc; ++i) {
    char* eq = strchr(argv[i], '=');
    if (!eq) return 2;
    *eq = 0;
    // Both point into argv, split where the '=' was, so o.lossless stays valid for the whole run
    // without a copy.
    const char *k = argv[i], *v = eq + 1;
    if (!strcmp(k, "q")) o.q = atoi(v);
    else if (!strcmp(k, "profile")) o.fast = !strcmp(v, "fast");
    else if (!strcmp(k, "trellis")) o.trellis = atoi(v);
    else if (!strcmp(k, "tbl")) o.tbl = atoi(v);
    else if (!strcmp(k, "dering")) o.dering = atoi(v);
    else if (!strcmp(k, "prog")) o.prog = atoi(v);
    else if (!strcmp(k, "optscans")) o.optscans = atoi(v);
    else if (!strcmp(k, "opt")) o.opt = atoi(v);
    else if (!strcmp(k, "sub")) o.sub = atoi(v);
    else if (!strcmp(k, "dcmode")) o.dcmode = atoi(v);
    else if (!strcmp(k, "lwt")) o.lwt = atoi(v);
    else if (!strcmp(k, "dcw")) o.dcw = (float)atof(v);
    else if (!strcmp(k, "l1")) o.l1 = (float)atof(v);
    else if (!strcmp(k, "l2")) o.l2 = (float)atof(v);
    else if (!strcmp(k, "lossless")) o.lossless = v;
    else if (!strcmp(k, "reps")) o.reps = atoi(v);
    else if (!strcmp(k, "eob")) o.eob = atoi(v);
    else if (!strcmp(k, "loops")) o.loops = atoi(v);
    else if (!strcmp(k, "scantrellis")) o.scantrellis = atoi(v);
    else if (!strcmp(k, "dctrellis")) o.dctrellis = atoi(v);
    else if (!strcmp(k, "qopt")) o.qopt = atoi(v);
    else if (!strcmp(k, "fdct")) o.fdct = atoi(v);
    else if (!strcmp(k, "smooth")) o.smooth = atoi(v);
    else if (!strcmp(k, "script")) print_script = atoi(v);
    else { fprintf(stderr, "unknown key %s\n", k); return 2; }
  }
  unsigned long in_size;
  unsigned char* in = read_all(argv[1], &in_size);
  int w, h;
  double t0 = now_ms();
  unsigned char* px = decode(in, in_size, &w, &h);
  double dec = now_ms() - t0;
  double enc[16], los[16];
  unsigned long enc_size = 0, final_size = 0;
  unsigned char *e = NULL, *f = NULL;
  for (int r = 0; r < o.reps && r < 16; ++r) {
    // Drops the previous repetition's buffers; those of the last one remain for the output file
    // and the comparison. f goes back to NULL because mode none never sets it, and the code below
    // takes that as "no lossless pass".
    free(e);
    free(f);
    f = NULL;
    t0 = now_ms();
    enc_size = encode(px, w, h, &o, &e);
    enc[r] = now_ms() - t0;
    t0 = now_ms();
    if (strcmp(o.lossless, "none") != 0) final_size = lossless(e, enc_size, o.lossless, &f);
    los[r] = now_ms() - t0;
  }
  qsort(enc, (size_t)o.reps, sizeof(double), cmp); /* the minimum is printed: least disturbed */
  qsort(los, (size_t)o.reps, sizeof(double), cmp);
  FILE* out = fopen(argv[2], "wb");
  if (f) fwrite(f, 1, final_size, out);
  else fwrite(e, 1, enc_size, out);
  fclose(out);
  // The cast avoids int overflow in the product. 4000 x 3000 gives 12, so 600 ms is printed as 50
  // ms/MP.
  double mp = w * (double)h / 1e6;
  const long changed = f ? coefficient_differences(e, enc_size, f, final_size) : 0;
  printf("%.2f MP decode %.1f ms/MP encode %.1f ms/MP lossless %.1f ms/MP bytes %lu -> %lu changed %ld\n", mp,
         dec / mp, enc[0] / mp, los[0] / mp, enc_size, f ? final_size : enc_size, changed);
  return 0;
}
