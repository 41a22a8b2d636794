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
