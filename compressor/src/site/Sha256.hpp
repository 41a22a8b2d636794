// SPDX-License-Identifier: BSD-3-Clause
#pragma once

// SHA-256 (FIPS 180-4), for the hashes a manifest keeps of sources and
// settings; none of the linked libraries offers it.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace compressor::site {

class Sha256 {
 public:
  // With the processor's SHA instructions where it has them (about ten
  // times the portable code's speed): a rerun's time is mostly hashing.
  Sha256() : Sha256(has_sha_instructions()) {}
  explicit Sha256(bool use_sha_instructions);
  static bool has_sha_instructions();
  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view text);
  // The digest; the object is spent afterwards.
  std::array<std::uint8_t, 32> finish();
  // The digest as 64 lower-case hex digits.
  std::string finish_hex();

 private:
  void blocks(const std::uint8_t* p, std::size_t count);
  void block(const std::uint8_t* p);
  bool sha_instructions_ = false;
  std::array<std::uint32_t, 8> state_;
  std::array<std::uint8_t, 64> buffer_{};
  std::size_t buffered_ = 0;
  std::uint64_t length_ = 0;
};

std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view text);

}  // namespace compressor::site
