// SPDX-License-Identifier: BSD-3-Clause
#include "site/Manifest.hpp"

#include "platform/FileSystem.hpp"
#include "site/Json.hpp"
#include "site/Sha256.hpp"

#include <compressor/Errors.hpp>

#include <algorithm>

namespace compressor::site {
namespace {

// Converts manifests to JSON and back, merges several into one, and looks up variants of an
// earlier manifest whose hashes still match. Reading runs from the file's bytes through parse_json
// to a tree, which read_input and read_variant walk with Fields, carrying the place of each value
// for the messages. Malformed JSON, bad fields and conflicting parts are all reported through this
// function as InvalidValue errors. Writing builds the whole text first, with inputs ordered by
// source. The hashes that previous_variant compares are handed in by its caller.
[[noreturn]] void invalid(const std::string& message) {
  throw CompressError(ErrorKind::InvalidValue, "manifest: " + message);
}

// The null is read back as an absent value by nullable().
std::string optional_number(const std::optional<int>& value) {
  return value ? std::to_string(*value) : std::string("null");
}

// The keys must stay in step with read_variant, which looks them up by name. Strings go through
// json_quote, so a path that is not UTF-8 survives.
std::string variant_json(const Variant& v) {
  return "{\"path\": " + json_quote(v.path) + ", \"format\": " + json_quote(v.format) +
         ", \"width\": " + std::to_string(v.width) + ", \"height\": " + std::to_string(v.height) +
         ", \"bytes\": " + std::to_string(v.bytes) + ", \"quality\": " + optional_number(v.quality) +
         ", \"score\": " + (v.score ? json_number(*v.score) : std::string("null")) +
         ", \"settings_hash\": " + json_quote(v.settings_hash) + "}";
}

// Reading: each field by name, with the place named in a failure.
struct Fields {
  // A reference into the parsed tree, which must outlive this object.
  const JsonValue& object;
  std::string where;

  // "inputs[0].width", or "version" at the top.
  std::string name(const char* key) const { return where.empty() ? key : where + "." + key; }
  // A missing key and a value of the wrong type fail with different messages; a null counts as the
  // wrong type here, unlike in nullable().
  const JsonValue& get(const char* key, JsonValue::Type type, const char* kind) const {
    const JsonValue* value = object.find(key);
    if (value == nullptr) invalid((where.empty() ? "" : where + ": ") + "no \"" + key + "\"");
    if (value->type != type) invalid(name(key) + ": not " + kind);
    return *value;
  }
  std::string text(const char* key) const { return get(key, JsonValue::Type::string, "a string").text; }
  // get() settles that it is a number; JsonValue::whole then refuses signs, fractions, exponents
  // and values above max.
  std::uint64_t whole(const char* key, std::uint64_t max) const {
    const std::optional<std::uint64_t> value = get(key, JsonValue::Type::number, "a number").whole(max);
    if (!value) invalid(name(key) + ": not a whole number from 0 to " + std::to_string(max));
    return *value;
  }
  // An absent key and an explicit null mean the same and give nullptr; a value of another type
  // still fails.
  const JsonValue* nullable(const char* key, JsonValue::Type type, const char* kind) const {
    const JsonValue* value = object.find(key);
    if (value == nullptr || value->type == JsonValue::Type::null) return nullptr;
    if (value->type != type) invalid(name(key) + ": not " + kind + " or null");
    return value;
  }
};

Variant read_variant(const JsonValue& value, const std::string& where) {
  if (value.type != JsonValue::Type::object) invalid(where + ": not an object");
  const Fields f{value, where};
  Variant v;
  v.path = f.text("path");
  v.format = f.text("format");
  // The limit passed to whole() makes the narrowing cast lossless.
  v.width = static_cast<std::uint32_t>(f.whole("width", UINT32_MAX));
  v.height = static_cast<std::uint32_t>(f.whole("height", UINT32_MAX));
  v.bytes = f.whole("bytes", UINT64_MAX);
  if (const JsonValue* q = f.nullable("quality", JsonValue::Type::number, "a number")) {
    // 85 is accepted; 101, -1 and 85.0 are refused.
    const std::optional<std::uint64_t> quality = q->whole(100);
    if (!quality) invalid(where + ".quality: not a whole number from 0 to 100");
    v.quality = static_cast<int>(*quality);
  }
  // Unlike quality, the score has no range check: the parsed double is taken as it is.
  if (const JsonValue* s = f.nullable("score", JsonValue::Type::number, "a number")) v.score = s->number;
  v.settings_hash = f.text("settings_hash");
  return v;
}

ManifestInput read_input(const JsonValue& value, const std::string& where) {
  if (value.type != JsonValue::Type::object) invalid(where + ": not an object");
  const Fields f{value, where};
  ManifestInput input;
  input.source = f.text("source");
  input.source_hash = f.text("source_hash");
  input.width = static_cast<std::uint32_t>(f.whole("width", UINT32_MAX));
  input.height = static_cast<std::uint32_t>(f.whole("height", UINT32_MAX));
  input.bytes = f.whole("bytes", UINT64_MAX);
  const JsonValue& variants = f.get("variants", JsonValue::Type::array, "an array");
  for (std::size_t i = 0; i < variants.items.size(); ++i) {
    // The index becomes part of the place, so a failure can read "inputs[2].variants[0].width: not
    // a number".
    input.variants.push_back(read_variant(variants.items[i], where + ".variants[" + std::to_string(i) + "]"));
  }
  // Absent html leaves the string empty, matching manifest_json, which leaves out an empty one.
  if (const JsonValue* html = f.nullable("html", JsonValue::Type::string, "a string")) input.html = html->text;
  return input;
}

// Compares sources as plain strings, without regard to locale; the stable sort keeps equal sources
// in the order they had.
void sort_inputs(std::vector<ManifestInput>& inputs) {
  std::stable_sort(inputs.begin(), inputs.end(),
                   [](const ManifestInput& a, const ManifestInput& b) { return a.source < b.source; });
}

}  // namespace

// A linear scan that works on unsorted inputs and returns the first match. The pointer is good
// only while the inputs vector is unchanged.
const ManifestInput* Manifest::find(std::string_view source) const {
  for (const ManifestInput& input : inputs) {
    if (input.source == source) return &input;
  }
  return nullptr;
}

std::string manifest_json(const Manifest& manifest) {
  // Pointers are sorted instead of the records, so the caller's manifest keeps its order and no
  // input is copied.
  std::vector<const ManifestInput*> inputs;
  for (const ManifestInput& input : manifest.inputs) inputs.push_back(&input);
  std::stable_sort(inputs.begin(), inputs.end(),
                   [](const ManifestInput* a, const ManifestInput* b) { return a->source < b->source; });
  std::string out = "{\n  \"version\": " + std::to_string(kManifestVersion) + ",\n  \"settings\": {";
  bool first = true;
  for (const auto& [name, value] : manifest.settings) {
    // The separator goes before each entry, not after it, so no trailing comma is left for the
    // reader to refuse.
    out += std::string(first ? "\n" : ",\n") + "    " + json_quote(name) + ": " + json_quote(value);
    first = false;
  }
  // An empty settings object closes on its own line as {}; the arrays below do the same with [].
  out += manifest.settings.empty() ? "},\n" : "\n  },\n";
  out += "  \"inputs\": [";
  first = true;
  for (const ManifestInput* input : inputs) {
    out += first ? "\n" : ",\n";
    first = false;
    out += "    {\n      \"source\": " + json_quote(input->source) + ",\n      \"source_hash\": " +
           json_quote(input->source_hash) + ",\n      \"width\": " + std::to_string(input->width) +
           ",\n      \"height\": " + std::to_string(input->height) + ",\n      \"bytes\": " +
           std::to_string(input->bytes) + ",\n      \"variants\": [";
    for (std::size_t i = 0; i < input->variants.size(); ++i) {
      out += std::string(i == 0 ? "\n" : ",\n") + "        " + variant_json(input->variants[i]);
    }
    out += input->variants.empty() ? "]" : "\n      ]";
    if (!input->html.empty()) out += ",\n      \"html\": " + json_quote(input->html);
    out += "\n    }";
  }
  out += inputs.empty() ? "]\n}\n" : "\n  ]\n}\n";
  return out;
}

Manifest parse_manifest(std::string_view json) {
  JsonValue root;
  try {
    // The JSON reader's own error type is turned into a CompressError here, with its line and
    // column kept in the message.
    root = parse_json(json);
  } catch (const JsonError& e) {
    invalid(std::string("malformed JSON: ") + e.what());
  }
  if (root.type != JsonValue::Type::object) invalid("not a JSON object");
  const Fields f{root, ""};
  const std::uint64_t version = f.whole("version", UINT32_MAX);
  // Checked before the other fields, so that a manifest of another version is reported as such and
  // not as a missing or mistyped field.
  if (version != kManifestVersion) {
    invalid("version " + std::to_string(version) + " is not " + std::to_string(kManifestVersion) +
            ", the one this program reads");
  }
  Manifest manifest;
  // Settings may be absent or null, which leaves the map empty; inputs below are required, though
  // the array may be empty.
  if (const JsonValue* settings = f.nullable("settings", JsonValue::Type::object, "an object")) {
    for (const auto& [name, value] : settings->members) {
      if (value.type != JsonValue::Type::string) invalid("settings." + name + ": not a string");
      // A repeated name overwrites the earlier one, the same rule as JsonValue::find.
      manifest.settings[name] = value.text;
    }
  }
  const JsonValue& inputs = f.get("inputs", JsonValue::Type::array, "an array");
  for (std::size_t i = 0; i < inputs.items.size(); ++i) {
    manifest.inputs.push_back(read_input(inputs.items[i], "inputs[" + std::to_string(i) + "]"));
  }
  return manifest;
}

Manifest read_manifest(const Path& file) {
  // Outside the try block, so what read_file throws passes on unchanged; only parsing failures get
  // the file's name put in front, with their kind kept.
  const std::vector<std::uint8_t> bytes = read_file(file);
  try {
    return parse_manifest(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  } catch (const CompressError& e) {
    throw CompressError(e.kind(), quoted(file) + ": " + e.what());
  }
}

void write_manifest(const Path& file, const Manifest& manifest) {
  // The text is complete before the file is touched, so a failure while building it leaves the
  // file alone.
  const std::string text = manifest_json(manifest);
  write_file_replacing(file, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The first part's settings are the reference for the others. Any conflict throws, so the caller
// gets a full merge or nothing; no parts at all give a default Manifest.
Manifest merge_manifests(std::span<const Manifest> parts) {
  Manifest merged;
  if (parts.empty()) return merged;
  merged.settings = parts.front().settings;
  // Points into the parts, which stay unchanged during the call; merged.inputs would not do, as
  // its records move when the vector grows.
  std::map<std::string, const ManifestInput*> by_source;
  std::map<std::string, std::string> owner;  // variant path -> source
  for (std::size_t p = 0; p < parts.size(); ++p) {
    const Manifest& part = parts[p];
    // The loops run only to name the setting that differs. Both directions are needed: with {a, b}
    // in part 1 and {a} in part 2, the first loop finds nothing and the second reports b.
    if (part.settings != merged.settings) {
      for (const auto& [name, value] : part.settings) {
        const auto it = merged.settings.find(name);
        if (it == merged.settings.end() || it->second != value) {
          invalid("part " + std::to_string(p + 1) + " has setting " + json_quote(name) + " = " + json_quote(value) +
                  (it == merged.settings.end() ? ", part 1 none" : ", part 1 " + json_quote(it->second)));
        }
      }
      for (const auto& [name, value] : merged.settings) {
        if (!part.settings.contains(name)) {
          invalid("part 1 has setting " + json_quote(name) + " = " + json_quote(value) + ", part " +
                  std::to_string(p + 1) + " none");
        }
      }
    }
    for (const ManifestInput& input : part.inputs) {
      const auto [it, added] = by_source.emplace(input.source, &input);
      if (!added) {
        // An identical record is kept once. Its variants need no second look, because their paths
        // were claimed when the first copy was added.
        if (*it->second == input) continue;
        invalid(json_quote(input.source) + " has different records in two parts");
      }
      for (const Variant& v : input.variants) {
        const auto [at, fresh] = owner.emplace(v.path, input.source);
        // The same path twice under one source is allowed; two sources claiming one path would
        // mean two images for a single file.
        if (!fresh && at->second != input.source) {
          invalid(json_quote(v.path) + " is a variant of both " + json_quote(at->second) + " and " +
                  json_quote(input.source));
        }
      }
      merged.inputs.push_back(input);
    }
  }
  // Parts are appended one after another, so their sources can interleave until this sort.
  sort_inputs(merged.inputs);
  return merged;
}

// Gives a variant only if the source's hash, the path and the settings hash all agree; a changed
// source rules out all its variants at once. The first variant with the path decides. The pointer
// leads into previous, which must outlive it.
const Variant* previous_variant(const Manifest& previous, std::string_view source, std::string_view source_hash,
                                std::string_view path, std::string_view settings_hash) {
  const ManifestInput* input = previous.find(source);
  if (input == nullptr || input->source_hash != source_hash) return nullptr;
  for (const Variant& v : input->variants) {
    if (v.path == path) return v.settings_hash == settings_hash ? &v : nullptr;
  }
  return nullptr;
}

// The map iterates in name order, so the hash does not depend on the order in which settings were
// added.
std::string settings_hash(const std::map<std::string, std::string>& settings) {
  Sha256 hash;
  for (const auto& [name, value] : settings) {
    hash.update(name);
    // The zero byte marks where a name or value ends; without it, ab = c and a = bc would both
    // feed "abc". The explicit length is needed because a view made from the literal alone would
    // stop at the zero and be empty.
    hash.update(std::string_view("\0", 1));
    hash.update(value);
    hash.update(std::string_view("\0", 1));
  }
  return hash.finish_hex();
}

// Hashes the content alone, so renaming a file leaves its hash the same. The whole file is read
// into memory first.
std::string file_hash(const Path& file) { return sha256_hex(read_file(file)); }

}  // namespace compressor::site
