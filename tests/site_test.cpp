// SPDX-License-Identifier: BSD-3-Clause
// The site modules: hashes, the manifest's JSON and its merge, the
// <picture> markup, and the review page loaded in a headless browser.

#include <gtest/gtest.h>

#include <compressor/Errors.hpp>
#include <compressor/ImageCompressor.hpp>

#include "TestSupport.hpp"
#include "codecs/Codecs.hpp"
#include "site/Json.hpp"
#include "site/Manifest.hpp"
#include "site/Picture.hpp"
#include "site/Review.hpp"
#include "site/Sha256.hpp"

#include <unistd.h>

#include <limits>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace compressor::site;
using testing_support::ScratchDir;

// The CompressError message `call` fails with, or "no error".
template <class Call>
std::string failure_of(Call&& call) {
  // Only CompressError is turned into text. An exception of another type leaves this function and
  // fails the test that called it.
  try {
    call();
  } catch (const compressor::CompressError& e) {
    return e.what();
  }
  // A call that wrongly succeeds still yields a string, so the caller's comparison with the
  // expected message fails and shows "no error".
  return "no error";
}

// The portable code and, where the processor has them, the SHA
// instructions.
TEST(Sha256, KnownDigests) {
  for (const bool instructions : {false, true}) {
    // Builds a new hasher for each text, so nothing carries over from one digest to the next.
    const auto hex = [&](std::string_view text) {
      Sha256 hash(instructions);
      hash.update(text);
      return hash.finish_hex();
    };
    EXPECT_EQ(hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Two blocks, with the length in the second.
    EXPECT_EQ(hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    // A million bytes fed in uneven pieces.
    Sha256 hash(instructions);
    // 997 is not a multiple of the 64-byte block (15 blocks and 37 bytes), so the pieces keep
    // ending at different places inside a block and the hasher has to hold back a partial one
    // between updates.
    const std::string piece(997, 'a');
    std::size_t fed = 0;
    while (fed < 1000000) {
      // Cuts the last piece to fit: 1003 full pieces make 999991 bytes, which leaves 9.
      const std::size_t n = std::min<std::size_t>(piece.size(), 1000000 - fed);
      hash.update(std::string_view(piece).substr(0, n));
      fed += n;
    }
    EXPECT_EQ(hash.finish_hex(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0") << instructions;
  }
  // Both ways agree on every length around the block size and on bytes of
  // every value.
  std::vector<std::uint8_t> bytes(300);
  // 151 is odd, so the product modulo 256 does not repeat within 256 steps, and the first 256
  // elements take every byte value once.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 151 + 7);
  // Runs from the empty input to 300 bytes inclusive. That crosses the lengths where padding
  // changes shape: 55 bytes still fit one block with the end mark and the 8-byte length, 56 need a
  // second.
  for (std::size_t n = 0; n <= bytes.size(); ++n) {
    Sha256 portable(false);
    Sha256 fast(true);
    portable.update(std::span(bytes.data(), n));
    fast.update(std::span(bytes.data(), n));
    EXPECT_EQ(portable.finish_hex(), fast.finish_hex()) << n;
  }
}

TEST(Json, StringsKeepEveryByte) {
  struct Case {
    std::string bytes, literal;
  };
  // The strings built with an explicit length need it where they hold a NUL: from a plain literal,
  // "nul\0x" would end after three characters.
  const std::vector<Case> cases = {
      {"plain/path.jpg", "\"plain/path.jpg\""},
      {"q\"b\\s", "\"q\\\"b\\\\s\""},
      {"\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\\u007f\""},
      {std::string("nul\0x", 5), "\"nul\\u0000x\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xb7", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xb7\""},
      // Not UTF-8: a Latin-1 byte, a lone continuation byte, a cut sequence, an encoded surrogate.
      {"caf\xe9", "\"caf\\udce9\""},
      {"\x80", "\"\\udc80\""},
      {"\xe2\x82", "\"\\udce2\\udc82\""},
      {"\xed\xa0\x80", "\"\\udced\\udca0\\udc80\""},
  };
  // Each case is checked both ways: the bytes must give exactly this literal, and the literal must
  // give back exactly these bytes.
  for (const Case& c : cases) {
    EXPECT_EQ(json_quote(c.bytes), c.literal);
    const JsonValue read = parse_json(c.literal);
    ASSERT_EQ(read.type, JsonValue::Type::string);
    EXPECT_EQ(read.text, c.bytes) << c.literal;
  }
  // Escapes others write: surrogate pairs, "\/", upper-case hex.
  EXPECT_EQ(parse_json("\"\\ud83d\\udcf7\\/\\u00E9\"").text, "\xf0\x9f\x93\xb7/\xc3\xa9");
}

TEST(Json, Numbers) {
  EXPECT_EQ(json_number(80), "80");
  EXPECT_EQ(json_number(85.25), "85.25");
  // The sum is not the double nearest to 0.3, so the text needs 17 significant digits. Fewer would
  // read back as a different number, which the parse of the same sum below would catch.
  EXPECT_EQ(json_number(0.1 + 0.2), "0.30000000000000004");
  EXPECT_EQ(json_number(-3.5), "-3.5");
  // JSON has no way to write NaN, so it becomes null.
  EXPECT_EQ(json_number(std::numeric_limits<double>::quiet_NaN()), "null");
  EXPECT_EQ(parse_json(json_number(0.1 + 0.2)).number, 0.1 + 0.2);
  // The largest 64-bit value must come back exactly. A double cannot hold it and would round it up
  // to 2^64, so whole() cannot rely on the floating-point number alone.
  EXPECT_EQ(parse_json("18446744073709551615").whole(UINT64_MAX), UINT64_MAX);
  // One more than the 64-bit maximum gives no value; it must not wrap round to 0.
  EXPECT_EQ(parse_json("18446744073709551616").whole(UINT64_MAX), std::nullopt);
  // A number written with a fraction is refused as a whole number, even when the fraction is zero.
  EXPECT_EQ(parse_json("1.0").whole(10), std::nullopt);
  EXPECT_EQ(parse_json("-1").whole(10), std::nullopt);
}

TEST(Json, MalformedTextSaysWhere) {
  struct Case {
    std::string text, message;
  };
  const std::vector<Case> cases = {
      {"", "line 1, column 1: unexpected end of the text"},
      {"{\"a\": 1,}", "line 1, column 9: expected a key in quotes"},
      {"{\"a\" 1}", "line 1, column 6: expected ':' after the key"},
      {"[1, 2\n", "line 2, column 1: expected ',' or ']'"},
      {"{\n  \"a\": tru\n}", "line 2, column 8: expected a value"},
      {"\"abc", "line 1, column 5: unterminated string"},
      {"\"a\nb\"", "line 1, column 3: control character in a string"},
      {"\"\\x\"", "line 1, column 4: unknown escape"},
      {"\"\\ud83d\"", "line 1, column 8: a high surrogate without its low one"},
      {"\"\\udc00\"", "line 1, column 8: a low surrogate on its own"},
      {"\"\xff\"", "line 1, column 2: not UTF-8"},
      {"01", "line 1, column 3: a number cannot start with 0"},
      {"1.", "line 1, column 3: expected a digit after '.'"},
      {"{} {}", "line 1, column 4: text after the value"},
      {std::string(100, '['), "line 1, column 66: nested too deeply"},
  };
  for (const Case& c : cases) {
    try {
      parse_json(c.text);
      // Reached only if the text was accepted. It records a failure without leaving the loop, so
      // the remaining cases still run.
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const JsonError& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.text;
    }
  }
}

// The tests below rely on the layout of this sample: inputs[0] is the "trips/" record with two
// variants and markup, inputs[1] is "a.png" with one variant and none. Changing the order or the
// values means changing their expected texts and indexes too.
Manifest sample_manifest() {
  Manifest m;
  m.settings = {{"formats", "avif,webp,jpeg"}, {"quality", "80"}, {"widths", "480,960"}};
  // Taken once the settings are complete, because each variant carries the hash of the settings it
  // was made with.
  const std::string hash = settings_hash(m.settings);
  ManifestInput b;
  b.source = "trips/b\xe9 \"1\".jpg";  // not UTF-8, with quotes
  b.source_hash = sha256_hex(std::string_view("b"));
  b.width = 1200;
  b.height = 800;
  b.bytes = 345678;
  // Between them the variants cover quality and score both present, score missing, and, in the
  // other record, both missing.
  b.variants = {{"trips/b-480.avif", "avif", 480, 320, 9000, 55, 81.25, hash},
                {"trips/b-480.jpg", "jpeg", 480, 320, 21000, 78, std::nullopt, hash}};
  b.html = "<picture>\n  <img src=\"trips/b-480.jpg\">\n</picture>\n";
  ManifestInput a;
  a.source = "a.png";
  a.source_hash = sha256_hex(std::string_view("a"));
  a.width = 300;
  a.height = 200;
  a.bytes = 1234;
  a.variants = {{"a-300.webp", "webp", 300, 200, 800, std::nullopt, std::nullopt, hash}};
  // Deliberately not in source order, so a writer that kept the given order would fail the exact
  // comparison.
  m.inputs = {b, a};
  return m;
}

TEST(Manifest, ExactDocumentAndRoundTrip) {
  const Manifest m = sample_manifest();
  const std::string hash = settings_hash(m.settings);
  const std::string expected =
      "{\n"
      "  \"version\": 1,\n"
      "  \"settings\": {\n"
      "    \"formats\": \"avif,webp,jpeg\",\n"
      "    \"quality\": \"80\",\n"
      "    \"widths\": \"480,960\"\n"
      "  },\n"
      "  \"inputs\": [\n"
      "    {\n"
      "      \"source\": \"a.png\",\n"
      "      \"source_hash\": \"" + sha256_hex(std::string_view("a")) + "\",\n"
      "      \"width\": 300,\n"
      "      \"height\": 200,\n"
      "      \"bytes\": 1234,\n"
      "      \"variants\": [\n"
      "        {\"path\": \"a-300.webp\", \"format\": \"webp\", \"width\": 300, \"height\": 200, \"bytes\": 800, "
      "\"quality\": null, \"score\": null, \"settings_hash\": \"" + hash + "\"}\n"
      "      ]\n"
      "    },\n"
      "    {\n"
      "      \"source\": \"trips/b\\udce9 \\\"1\\\".jpg\",\n"
      "      \"source_hash\": \"" + sha256_hex(std::string_view("b")) + "\",\n"
      "      \"width\": 1200,\n"
      "      \"height\": 800,\n"
      "      \"bytes\": 345678,\n"
      "      \"variants\": [\n"
      "        {\"path\": \"trips/b-480.avif\", \"format\": \"avif\", \"width\": 480, \"height\": 320, \"bytes\": 9000, "
      "\"quality\": 55, \"score\": 81.25, \"settings_hash\": \"" + hash + "\"},\n"
      "        {\"path\": \"trips/b-480.jpg\", \"format\": \"jpeg\", \"width\": 480, \"height\": 320, \"bytes\": 21000, "
      "\"quality\": 78, \"score\": null, \"settings_hash\": \"" + hash + "\"}\n"
      "      ],\n"
      "      \"html\": \"<picture>\\n  <img src=\\\"trips/b-480.jpg\\\">\\n</picture>\\n\"\n"
      "    }\n"
      "  ]\n"
      "}\n";
  EXPECT_EQ(manifest_json(m), expected);
  // Read back: the same values, inputs in source order.
  Manifest sorted = m;
  // The writer puts "a.png" before "trips/...", so what is read back equals the sample with its
  // two inputs exchanged, not the sample itself.
  std::swap(sorted.inputs[0], sorted.inputs[1]);
  EXPECT_EQ(parse_manifest(expected), sorted);
  // Writing what was read must reproduce the text byte for byte, so a manifest that is loaded and
  // saved unchanged does not differ.
  EXPECT_EQ(manifest_json(parse_manifest(expected)), expected);
  // Empty settings and inputs are closed on the same line, without a line break inside the
  // brackets.
  EXPECT_EQ(manifest_json(Manifest{}), "{\n  \"version\": 1,\n  \"settings\": {},\n  \"inputs\": []\n}\n");
  EXPECT_EQ(parse_manifest(manifest_json(Manifest{})), Manifest{});

  // Through a file.
  ScratchDir dir;
  write_manifest(compressor::Path(dir / "m.json"), m);
  EXPECT_EQ(read_manifest(compressor::Path(dir / "m.json")), sorted);
  // The file's hash equals that of the expected text, so the file holds exactly that text and
  // nothing before or after it.
  EXPECT_EQ(file_hash(compressor::Path(dir / "m.json")), sha256_hex(std::string_view(expected)));
}

TEST(Manifest, ReaderPassesOverUnknownKeys) {
  // Unknown keys appear at all three levels, one of them nested and ahead of "version", so the
  // reader must skip whole values and cannot depend on key order. "settings", "quality", "score"
  // and "html" are left out to show that they are optional.
  const std::string text = R"({"later": {"deep": [1, {"x": null}]}, "version": 1,
    "inputs": [{"source": "a.jpg", "source_hash": "00", "width": 4, "height": 3, "bytes": 10, "note": "hi",
                "variants": [{"path": "a-4.jpg", "format": "jpeg", "width": 4, "height": 3, "bytes": 9,
                              "settings_hash": "ff", "extra": true}]}]})";
  const Manifest m = parse_manifest(text);
  // Stops the test here if the record is missing, since the lines below index into inputs.
  ASSERT_EQ(m.inputs.size(), 1u);
  EXPECT_TRUE(m.settings.empty());
  EXPECT_EQ(m.inputs[0].variants[0].path, "a-4.jpg");
  // An absent key reads the same as an explicit null.
  EXPECT_EQ(m.inputs[0].variants[0].quality, std::nullopt);
  EXPECT_EQ(m.inputs[0].html, "");
  ASSERT_NE(m.find("a.jpg"), nullptr);
  EXPECT_EQ(m.find("b.jpg"), nullptr);
}

TEST(Manifest, BadDocumentsSayWhatAndWhere) {
  // The start of a valid input record, left open after the comma. Each case that uses it appends
  // its own "variants" and the closing brackets, so the fault lies in the variant alone.
  const std::string input = R"({"source": "a.jpg", "source_hash": "00", "width": 4, "height": 3, "bytes": 10, )";
  struct Case {
    std::string text, message;
  };
  // The message leads to the value by its path, with indexes from 0, as in
  // inputs[0].variants[0].width. Only one fault is reported: the record {"source": 5} lacks other
  // keys too, but the message is about the wrong type of source.
  const std::vector<Case> cases = {
      {"{\"version\": 1, \"inputs\": [}", "manifest: malformed JSON: line 1, column 27: expected a value"},
      {"[]", "manifest: not a JSON object"},
      {"{\"inputs\": []}", "manifest: no \"version\""},
      {"{\"version\": 2, \"inputs\": []}", "manifest: version 2 is not 1, the one this program reads"},
      {"{\"version\": \"1\", \"inputs\": []}", "manifest: version: not a number"},
      {"{\"version\": 1.5, \"inputs\": []}", "manifest: version: not a whole number from 0 to 4294967295"},
      {"{\"version\": 1}", "manifest: no \"inputs\""},
      {"{\"version\": 1, \"inputs\": {}}", "manifest: inputs: not an array"},
      {"{\"version\": 1, \"settings\": {\"q\": 80}, \"inputs\": []}", "manifest: settings.q: not a string"},
      {"{\"version\": 1, \"inputs\": [7]}", "manifest: inputs[0]: not an object"},
      {"{\"version\": 1, \"inputs\": [" + input + "\"variants\": [{}]}]}",
       "manifest: inputs[0].variants[0]: no \"path\""},
      {"{\"version\": 1, \"inputs\": [" + input +
           "\"variants\": [{\"path\": \"p\", \"format\": \"jpeg\", \"width\": -4, \"height\": 3, \"bytes\": 9, "
           "\"settings_hash\": \"\"}]}]}",
       "manifest: inputs[0].variants[0].width: not a whole number from 0 to 4294967295"},
      {"{\"version\": 1, \"inputs\": [" + input +
           "\"variants\": [{\"path\": \"p\", \"format\": \"jpeg\", \"width\": 4, \"height\": 3, \"bytes\": 9, "
           "\"quality\": \"80\", \"settings_hash\": \"\"}]}]}",
       "manifest: inputs[0].variants[0].quality: not a number or null"},
      {"{\"version\": 1, \"inputs\": [{\"source\": 5}]}", "manifest: inputs[0].source: not a string"},
  };
  for (const Case& c : cases) EXPECT_EQ(failure_of([&] { parse_manifest(c.text); }), c.message) << c.text;

  ScratchDir dir;
  // A file of a single opening brace: the parser runs out of text at column 2 while looking for a
  // key.
  testing_support::write_bytes(dir / "bad.json", {'{'});
  // Reading from a file puts the quoted path in front of the message that parse_manifest would
  // give.
  EXPECT_EQ(failure_of([&] { read_manifest(compressor::Path(dir / "bad.json")); }),
            "\"" + (dir / "bad.json").string() + "\": manifest: malformed JSON: line 1, column 2: expected a key in quotes");
}

TEST(Manifest, MergeOfShards) {
  const Manifest whole = sample_manifest();
  // Both parts keep the settings of the whole, which merging requires; only their inputs are
  // divided.
  Manifest one = whole, two = whole;
  one.inputs = {whole.inputs[0]};
  two.inputs = {whole.inputs[1]};
  Manifest expected = whole;
  // The merged inputs come out in source order whichever part is given first, so the same expected
  // value serves both orders.
  std::swap(expected.inputs[0], expected.inputs[1]);
  EXPECT_EQ(merge_manifests(std::vector<Manifest>{one, two}), expected);
  EXPECT_EQ(merge_manifests(std::vector<Manifest>{two, one}), expected);
  // A part with nothing, and a record given twice alike.
  Manifest empty = whole;
  // Only the inputs go. The part keeps its settings, because those are compared between parts.
  empty.inputs.clear();
  EXPECT_EQ(merge_manifests(std::vector<Manifest>{one, empty, two, one}), expected);
  // merged as one run would write it
  EXPECT_EQ(manifest_json(merge_manifests(std::vector<Manifest>{two, one})), manifest_json(whole));
  // Merging no parts is not an error and gives an empty manifest.
  EXPECT_EQ(merge_manifests(std::vector<Manifest>{}), Manifest{});

  // Settings must match in both directions: a different value, a setting only the later part has,
  // and one only the first part has are each refused. The messages count parts from 1.
  Manifest other_quality = two;
  other_quality.settings["quality"] = "75";
  EXPECT_EQ(failure_of([&] { merge_manifests(std::vector<Manifest>{one, other_quality}); }),
            "manifest: part 2 has setting \"quality\" = \"75\", part 1 \"80\"");
  Manifest extra_setting = two;
  extra_setting.settings["lossless"] = "yes";
  EXPECT_EQ(failure_of([&] { merge_manifests(std::vector<Manifest>{one, extra_setting}); }),
            "manifest: part 2 has setting \"lossless\" = \"yes\", part 1 none");
  Manifest missing_setting = two;
  missing_setting.settings.erase("widths");
  EXPECT_EQ(failure_of([&] { merge_manifests(std::vector<Manifest>{one, missing_setting}); }),
            "manifest: part 1 has setting \"widths\" = \"480,960\", part 2 none");

  // The same source with another source hash is a conflict, unlike the identical record accepted
  // above. The two records sit in parts 1 and 3, so comparing neighbouring parts only would miss
  // it.
  Manifest changed = one;
  changed.inputs[0].source_hash = "changed";
  EXPECT_EQ(failure_of([&] { merge_manifests(std::vector<Manifest>{one, two, changed}); }),
            "manifest: \"trips/b\\udce9 \\\"1\\\".jpg\" has different records in two parts");
  // Two different sources may not claim the same output path. Here the variant of "c.png" takes
  // the path of the other input's JPEG, and the message names both sources.
  Manifest clash = two;
  clash.inputs[0].source = "c.png";
  clash.inputs[0].variants[0].path = "trips/b-480.jpg";
  EXPECT_EQ(failure_of([&] { merge_manifests(std::vector<Manifest>{one, clash}); }),
            "manifest: \"trips/b-480.jpg\" is a variant of both \"trips/b\\udce9 \\\"1\\\".jpg\" and \"c.png\"");
}

TEST(Manifest, PreviousVariantForARerun) {
  const Manifest m = sample_manifest();
  // Here "bytes" is the hash of the source's content, not a size.
  const std::string source = m.inputs[0].source, bytes = m.inputs[0].source_hash;
  const std::string settings = settings_hash(m.settings);
  const Variant* found = previous_variant(m, source, bytes, "trips/b-480.jpg", settings);
  ASSERT_NE(found, nullptr);
  // The size tells the JPEG from the AVIF variant of the same input, which has 9000 bytes.
  EXPECT_EQ(found->bytes, 21000u);
  // From here each call changes one of the four conditions: content hash, settings hash, output
  // path, source name. A variant is found only when all of them match, so one miss is enough to
  // return null.
  EXPECT_EQ(previous_variant(m, source, "changed", "trips/b-480.jpg", settings), nullptr);
  EXPECT_EQ(previous_variant(m, source, bytes, "trips/b-480.jpg", settings_hash({{"quality", "70"}})), nullptr);
  EXPECT_EQ(previous_variant(m, source, bytes, "trips/b-960.jpg", settings), nullptr);
  EXPECT_EQ(previous_variant(m, "other.jpg", bytes, "trips/b-480.jpg", settings), nullptr);
}

TEST(Manifest, SettingsHash) {
  EXPECT_EQ(settings_hash({}), sha256_hex(std::string_view("")));
  // The hashed text is each key and each value followed by a NUL, here q, NUL, 8, 0, NUL. The
  // length 5 is given because a view of the bare literal would stop at the first NUL.
  EXPECT_EQ(settings_hash({{"q", "80"}}), sha256_hex(std::string_view("q\0" "80\0", 5)));
  // Joined with "=", both would read a=b=c and hash alike. The NUL ends each part unmistakably.
  EXPECT_NE(settings_hash({{"a", "b=c"}}), settings_hash({{"a=b", "c"}}));
  // A setting with an empty value still counts: its key and two NULs are hashed.
  EXPECT_NE(settings_hash({{"a", "1"}, {"b", ""}}), settings_hash({{"a", "1"}}));
}

TEST(Picture, ExactMarkup) {
  // Formats and widths are given out of order. The markup must group them by format, put AVIF
  // before WebP, sort widths upwards, and keep only the first of two AVIF files that are both 960
  // wide. The <img> takes its src, width and height from the widest JPEG.
  const std::vector<PictureVariant> variants = {
      {"a-960.jpg", "jpeg", 960, 640},   {"a-480.jpg", "jpeg", 480, 320},   {"a-480.webp", "webp", 480, 320},
      {"a-960.webp", "webp", 960, 640},  {"a-480.avif", "avif", 480, 320},  {"a-960.avif", "avif", 960, 640},
      {"a-1600.avif", "avif", 960, 640},  // above the source: the same width again
  };
  EXPECT_EQ(picture_html(variants),
            "<picture>\n"
            "  <source type=\"image/avif\" srcset=\"a-480.avif 480w, a-960.avif 960w\" sizes=\"100vw\">\n"
            "  <source type=\"image/webp\" srcset=\"a-480.webp 480w, a-960.webp 960w\" sizes=\"100vw\">\n"
            "  <img src=\"a-960.jpg\" srcset=\"a-480.jpg 480w, a-960.jpg 960w\" sizes=\"100vw\" width=\"960\" "
            "height=\"640\" loading=\"lazy\" decoding=\"async\" alt=\"\">\n"
            "</picture>\n");

  // Names that need encoding, an alt and sizes that need escaping, PNG as the fallback.
  const std::vector<PictureVariant> odd = {{"my pics/\"logo\" & co,1.png", "png", 200, 100},
                                           {"my pics/logo 100%.webp", "webp", 200, 100},
                                           {"caf\xc3\xa9.jxl", "jxl", 200, 100}};
  // A srcset separates its entries with commas and the width with a space, so both must be
  // percent-encoded inside a name. The alt text gets HTML escapes instead, as it is text and not a
  // URL.
  EXPECT_EQ(picture_html(odd, {.sizes = "(max-width: 600px) 100vw, 50vw", .alt = "Tom & \"Jerry\" <3"}),
            "<picture>\n"
            "  <source type=\"image/jxl\" srcset=\"caf%C3%A9.jxl 200w\" sizes=\"(max-width: 600px) 100vw, 50vw\">\n"
            "  <source type=\"image/webp\" srcset=\"my%20pics/logo%20100%25.webp 200w\" "
            "sizes=\"(max-width: 600px) 100vw, 50vw\">\n"
            "  <img src=\"my%20pics/%22logo%22%20%26%20co%2C1.png\" srcset=\"my%20pics/%22logo%22%20%26%20co%2C1.png "
            "200w\" sizes=\"(max-width: 600px) 100vw, 50vw\" width=\"200\" height=\"100\" loading=\"lazy\" "
            "decoding=\"async\" alt=\"Tom &amp; &quot;Jerry&quot; &lt;3\">\n"
            "</picture>\n");
  // Without JPEG or PNG the last format is the <img>.
  const std::vector<PictureVariant> two = {{"x.webp", "webp", 10, 5}, {"x.avif", "avif", 10, 5}};
  // AVIF leads the sources in the first example, but here, listed last, it becomes the <img>.
  EXPECT_EQ(picture_html(two),
            "<picture>\n"
            "  <source type=\"image/webp\" srcset=\"x.webp 10w\" sizes=\"100vw\">\n"
            "  <img src=\"x.avif\" srcset=\"x.avif 10w\" sizes=\"100vw\" width=\"10\" height=\"5\" loading=\"lazy\" "
            "decoding=\"async\" alt=\"\">\n"
            "</picture>\n");
  EXPECT_EQ(picture_html({}), "");
  // Slashes stay as they are because they separate folders, and a byte that is not UTF-8 is
  // encoded on its own as %FF.
  EXPECT_EQ(url_path_encode("a/b c/\xff~._-"), "a/b%20c/%FF~._-");
  // Both kinds of quotes are escaped, so the result fits an attribute in either.
  EXPECT_EQ(html_escape("<a href='x'>&</a>"), "&lt;a href=&#39;x&#39;&gt;&amp;&lt;/a&gt;");
}

TEST(Review, RelativeUrls) {
  // The first argument is the folder holding the page, not the page itself: from site/review one
  // step up reaches site, then out.
  EXPECT_EQ(relative_url(compressor::Path("site/review"), compressor::Path("site/out/a b.webp")), "../out/a%20b.webp");
  // An unencoded # would start a fragment, and the browser would ask for "photos/x".
  EXPECT_EQ(relative_url(compressor::Path("."), compressor::Path("photos/x#1.jpg")), "photos/x%231.jpg");
  // One path is absolute and the other relative, so both must be taken from the current directory
  // before they can be compared.
  const std::string cwd = fs::current_path().string();
  EXPECT_EQ(relative_url(compressor::Path(cwd + "/site"), compressor::Path("site/p.png")), "p.png");
}

// Where the browser is, if the install step brought it.
std::string chromium() {
  for (const char* path : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
    // Checks that the file is there and that this user may run it.
    if (::access(path, X_OK) == 0) return path;
  }
  return {};
}

std::string percent_decode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A % without two characters after it is copied unchanged. Two characters that are not
    // hexadecimal make std::stoi throw, so this suits only text that was properly encoded, such as
    // "%23" for "#".
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      // Skips the two digits; the loop's own step passes the %.
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

TEST(Review, PageLoadsEveryImageInChromium) {
  ScratchDir dir;
  // Originals in one folder, results in another, the page in a third.
  fs::create_directories(dir / "photos");
  // The page will lie in site/review, so its links have to climb out of its folder to reach both
  // the results and the originals.
  fs::create_directories(dir / "site" / "out");
  const compressor::Image picture = testing_support::make_picture(160, 100);
  const std::vector<std::uint8_t> jpeg = testing_support::encode_test_jpeg(picture);
  const std::vector<std::uint8_t> png = testing_support::encode_png(testing_support::make_picture(120, 80, 4));
  testing_support::write_bytes(dir / "photos" / "my photo #1.jpg", jpeg);
  testing_support::write_bytes(dir / "photos" / "logo.png", png);
  std::vector<ReviewItem> items;
  struct Made {
    std::string original, result, format;
    std::uint32_t width, height;
  };
  // The same original appears twice, with different results. Only the width is passed to the
  // resize, so the heights here are worked out by hand from the proportions: 160×100 at width 80
  // gives 50.
  for (const Made& m : {Made{"my photo #1.jpg", "my photo #1-160.avif", "AVIF", 160, 100},
                        Made{"my photo #1.jpg", "my photo #1-80.webp", "WEBP", 80, 50},
                        Made{"logo.png", "logo-120.webp", "WEBP", 120, 80}}) {
    const std::vector<std::uint8_t> source = testing_support::read_bytes(dir / "photos" / m.original);
    compressor::BytesOptions options;
    options.output_format = m.format;
    options.resize.width = m.width;
    const compressor::BytesResult made = compressor::ImageCompressor::compress_image_from_bytes_with_result(source, options);
    testing_support::write_bytes(dir / "site" / "out" / m.result, made.bytes);
    // The score is a fixed number, not a measurement, so the page text can be checked for "84.50".
    items.push_back({.original = compressor::Path(dir / "photos" / m.original),
                     .result = compressor::Path(dir / "site" / "out" / m.result),
                     .label = m.result,
                     .format = compressor::to_lower(m.format),
                     .width = m.width,
                     .height = m.height,
                     .original_bytes = source.size(),
                     .result_bytes = made.bytes.size(),
                     .score = 84.5});
  }
  const fs::path page = dir / "site" / "review" / "index.html";
  fs::create_directories(page.parent_path());
  write_review(compressor::Path(page), items, "Review <run>");
  // The vector returned by read_bytes lives until the end of this statement, long enough for the
  // string to copy it. The length is passed because the bytes have no terminating NUL.
  const std::string html(reinterpret_cast<const char*>(testing_support::read_bytes(page).data()), fs::file_size(page));
  EXPECT_NE(html.find("<title>Review &lt;run&gt;</title>"), std::string::npos);
  // The sizes depend on the encoders, so they are taken from this run, and the match stops before
  // the amount saved.
  EXPECT_NE(html.find("avif · 160×100 · " + std::to_string(jpeg.size()) + " → " + std::to_string(items[0].result_bytes) +
                      " bytes (saving "),
            std::string::npos);
  EXPECT_NE(html.find("score 84.50"), std::string::npos);
  EXPECT_EQ(html.find("http"), std::string::npos);  // nothing from the network

  const std::string browser = chromium();
  // A missing browser fails the test, while one that is installed but cannot start only skips it
  // further down.
  ASSERT_FALSE(browser.empty()) << "chromium is not installed; ./scripts/install-deps.sh installs it";
  const std::string url = "file://" + page.string();
  // The profile goes into the scratch folder so that the run does not touch the user's own.
  // Chromium refuses to run as root with its sandbox on, and /dev/shm is often too small in
  // containers.
  const std::vector<std::string> common = {browser, "--headless", "--no-sandbox", "--disable-gpu",
                                           "--disable-dev-shm-usage", "--user-data-dir=" + (dir / "profile").string()};
  std::vector<std::string> dump = common;
  // --dump-dom prints the document as it stands after loading, so the output can tell what became
  // of each image.
  dump.insert(dump.end(), {"--dump-dom", url});
  const testing_support::RunResult dom = testing_support::run(dump, dir.path());
  // Skips only if the browser failed without printing anything. A failure after some output is a
  // real one and is caught by the assertion below.
  if (dom.status != 0 && dom.out.empty()) {
    GTEST_SKIP() << "chromium cannot start here (status " << dom.status << "): " << dom.err.substr(0, 400);
  }
  ASSERT_EQ(dom.status, 0) << dom.err;
  // Every image the page names is a file, and the browser showed each.
  const std::regex src("<img[^>]* src=\"([^\"]*)\"[^>]*>");
  std::size_t images = 0;
  // The iterator refers to dom.out and src without copying them, so both must outlive the loop.
  for (auto it = std::sregex_iterator(dom.out.begin(), dom.out.end(), src); it != std::sregex_iterator(); ++it) {
    const std::string tag = (*it)[0];
    // The src is an encoded URL relative to the page. Decoded and joined to the page's folder, it
    // must name a real file.
    const std::string target = percent_decode((*it)[1]);
    EXPECT_TRUE(fs::is_regular_file(page.parent_path() / target)) << target;
    EXPECT_NE(tag.find("data-state=\"loaded\""), std::string::npos) << tag;
    ++images;
  }
  EXPECT_EQ(images, items.size() * 4);  // beside each other, and each cropped
  // The page keeps its own count, which must agree with the 12 images found in the markup: 3 items
  // of 4 each.
  EXPECT_NE(dom.out.find("data-loaded=\"" + std::to_string(items.size() * 4) + "\""), std::string::npos);
  EXPECT_NE(dom.out.find("data-broken=\"0\""), std::string::npos);

  std::vector<std::string> shoot = common;
  const fs::path shot = dir / "shot.png";
  shoot.insert(shoot.end(), {"--window-size=900,1200", "--screenshot=" + shot.string(), url});
  const testing_support::RunResult taken = testing_support::run(shoot, dir.path());
  ASSERT_EQ(taken.status, 0) << taken.err;
  const compressor::Image screen = compressor::decode_png(testing_support::read_bytes(shot), compressor::Channels::rgb);
  EXPECT_EQ(screen.width, 900u);
  EXPECT_EQ(screen.height, 1200u);
  // Not a blank page: the images' colours are there.
  std::set<std::uint32_t> colours;
  // Looks at every 97th pixel, three bytes each, so i always lands on a red value. 97 does not
  // divide the width of 900, so the samples shift sideways from row to row and do not stay in
  // fixed columns.
  for (std::size_t i = 0; i + 2 < screen.pixels.size(); i += 3 * 97) {
    // Packs red, green and blue into one number, so the set counts distinct colours.
    colours.insert(std::uint32_t{screen.pixels[i]} << 16 | std::uint32_t{screen.pixels[i + 1]} << 8 | screen.pixels[i + 2]);
  }
  EXPECT_GT(colours.size(), 50u);

  // A missing image is marked broken.
  fs::remove(dir / "site" / "out" / "logo-120.webp");
  const testing_support::RunResult again = testing_support::run(dump, dir.path());
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("data-broken=\"2\""), std::string::npos);
  EXPECT_NE(again.out.find("Cannot show ../out/logo-120.webp"), std::string::npos);
}

}  // namespace
