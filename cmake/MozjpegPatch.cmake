# SPDX-License-Identifier: BSD-3-Clause
# Fixes to the mozjpeg source, applied by the build after extraction (cmake -P
# with SOURCE_DIR set). Each replaces one exact piece of text and stops the
# build when the piece is not found; a source fixed before is left as it is.
function(mozjpeg_fix file old new)
  file(READ "${SOURCE_DIR}/${file}" text)
  string(FIND "${text}" "${new}" done)
  if(NOT done EQUAL -1)
    return()
  endif()
  string(FIND "${text}" "${old}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "mozjpeg fix: text not found in ${file}")
  endif()
  string(REPLACE "${old}" "${new}" text "${text}")
  file(WRITE "${SOURCE_DIR}/${file}" "${text}")
endfunction()

# Trellis end-of-block optimisation: when every block of a row ends in a zero
# run, the loop that zeroes them reads block_run_start[-1] once its index has
# run past the first block (a heap read before the buffer, found by the fuzzer
# on a 1x1 image).
mozjpeg_fix(jcdctmgr.c
  "      last_block = block_run_start[bi]-1;\n      bi--;"
  "      if (bi >= 0)\n        last_block = block_run_start[bi]-1;\n      bi--;")

# Huffman decoders: a scan header may name table 4 to 15 (legal only for
# arithmetic coding). The table pointer was formed before the number was
# checked, an index past the end of the table array; the check now comes first,
# with the error libjpeg raised a line later.
mozjpeg_fix(jdhuff.c
  "    pdtbl = entropy->dc_derived_tbls + dctbl;"
  "    if (dctbl < 0 || dctbl >= NUM_HUFF_TBLS)\n      ERREXIT1(cinfo, JERR_NO_HUFF_TABLE, dctbl);\n    if (actbl < 0 || actbl >= NUM_HUFF_TBLS)\n      ERREXIT1(cinfo, JERR_NO_HUFF_TABLE, actbl);\n    pdtbl = entropy->dc_derived_tbls + dctbl;")
mozjpeg_fix(jdphuff.c
  "        tbl = compptr->dc_tbl_no;\n        pdtbl = entropy->derived_tbls + tbl;"
  "        tbl = compptr->dc_tbl_no;\n        if (tbl < 0 || tbl >= NUM_HUFF_TBLS)\n          ERREXIT1(cinfo, JERR_NO_HUFF_TABLE, tbl);\n        pdtbl = entropy->derived_tbls + tbl;")
mozjpeg_fix(jdphuff.c
  "      tbl = compptr->ac_tbl_no;\n      pdtbl = entropy->derived_tbls + tbl;"
  "      tbl = compptr->ac_tbl_no;\n      if (tbl < 0 || tbl >= NUM_HUFF_TBLS)\n        ERREXIT1(cinfo, JERR_NO_HUFF_TABLE, tbl);\n      pdtbl = entropy->derived_tbls + tbl;")

# Arithmetic decoder, progressive scans: a negative coefficient, or -1, was
# shifted left by the successive-approximation bit (undefined behaviour, found
# by fuzz_jpeg). libjpeg's own LEFT_SHIFT shifts it as unsigned.
mozjpeg_fix(jdarith.c
  "    (*block)[jpeg_natural_order[k]] = (JCOEF) (v << cinfo->Al);"
  "    (*block)[jpeg_natural_order[k]] = (JCOEF) LEFT_SHIFT(v, cinfo->Al);")
mozjpeg_fix(jdarith.c
  "  m1 = (-1) << cinfo->Al;"
  "  m1 = (int) LEFT_SHIFT(-1, cinfo->Al);")
