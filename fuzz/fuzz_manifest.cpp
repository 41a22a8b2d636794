// SPDX-License-Identifier: BSD-3-Clause
// libFuzzer target: a manifest's text. Any text must be read or refused with
// an InvalidValue error; what is read must write a document that reads back
// as the same manifest (inputs in source order) and writes the same text.

#include "site/Manifest.hpp"

#include <compressor/Errors.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  compressor::site::Manifest manifest;
  try {
    manifest = compressor::site::parse_manifest(text);
  } catch (const compressor::CompressError& e) {
    if (e.kind() != compressor::ErrorKind::InvalidValue) std::abort();
    return 0;
  }
  const std::string written = compressor::site::manifest_json(manifest);
  compressor::site::Manifest again = compressor::site::parse_manifest(written);
  std::stable_sort(manifest.inputs.begin(), manifest.inputs.end(),
                   [](const auto& a, const auto& b) { return a.source < b.source; });
  // NaN is written as null, so a score read as NaN cannot come back; JSON has no NaN to read.
  if (!(again == manifest)) std::abort();
  if (compressor::site::manifest_json(again) != written) std::abort();
  return 0;
}
