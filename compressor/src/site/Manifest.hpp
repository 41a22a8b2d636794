// SPDX-License-Identifier: BSD-3-Clause
#pragma once

// The record of a site run: for each input its variants and hashes of what
// shaped them, so a rerun can tell what is up to date, and so the parts of a
// sharded run can be merged into the document one run writes.

#include <compressor/Path.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace compressor::site {

inline constexpr int kManifestVersion = 1;

// One file written for an input.
struct Variant {
  std::string path;    // as the run names it, "/" between components
  std::string format;  // "avif", "webp", "jpeg", "png" or "jxl"
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t bytes = 0;
  std::optional<int> quality;   // the encoder's
  std::optional<double> score;  // SSIMULACRA 2.1 against the source, when measured
  // settings_hash() of the settings that shaped this file.
  std::string settings_hash;
  bool operator==(const Variant&) const = default;
};

struct ManifestInput {
  std::string source;       // relative to its input root
  std::string source_hash;  // sha256_hex of its bytes
  std::uint32_t width = 0;  // upright
  std::uint32_t height = 0;
  std::uint64_t bytes = 0;
  std::vector<Variant> variants;
  // Its <picture> markup (picture_html); empty: none written.
  std::string html;
  bool operator==(const ManifestInput&) const = default;
};

struct Manifest {
  // The run's settings by name, as text ("quality": "80", "widths": "480,960").
  std::map<std::string, std::string> settings;
  std::vector<ManifestInput> inputs;

  const ManifestInput* find(std::string_view source) const;
  bool operator==(const Manifest&) const = default;
};

// The JSON document: keys in a fixed order, inputs sorted by source (byte
// order, so it does not depend on the order the files were done in or on
// sharding), variants in their order, two-space indents, one variant a line,
// a newline at the end. Paths keep every byte (see Json.hpp).
std::string manifest_json(const Manifest& manifest);
// Reads a document manifest_json wrote, passing over keys it does not know.
// Malformed JSON, a missing or mistyped field, or another version fail with
// CompressError (InvalidValue) saying where.
Manifest parse_manifest(std::string_view json);
// The same for a file; its name is in front of a failure's text.
Manifest read_manifest(const Path& file);
// Written through a temporary file renamed over `file` when complete.
void write_manifest(const Path& file, const Manifest& manifest);

// The parts of one run (shards) as one manifest, inputs sorted by source.
// Fails with CompressError (InvalidValue) when the parts' settings differ,
// when one source has different records in two parts, or when one variant
// path belongs to two sources. A source recorded alike twice counts once.
Manifest merge_manifests(std::span<const Manifest> parts);

// For a rerun: the variant at `path` that `previous` recorded for `source`
// from bytes and settings with these hashes; nothing when any differs (the
// caller still checks that the file is there with its bytes).
const Variant* previous_variant(const Manifest& previous, std::string_view source, std::string_view source_hash,
                                std::string_view path, std::string_view settings_hash);

// A hash of settings: sha256_hex of each name and value, each followed by a
// NUL, in name order. Equal settings give equal hashes, in any build.
std::string settings_hash(const std::map<std::string, std::string>& settings);
// sha256_hex of a file's bytes.
std::string file_hash(const Path& file);

}  // namespace compressor::site
