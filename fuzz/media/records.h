#pragma once
// Splits a fuzz input into packets: each record is a 2-byte big-endian length and that many bytes
// (the last record takes what is left).
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace veltrane::fuzz {

inline std::vector<std::span<const std::uint8_t>> records(const std::uint8_t* data, std::size_t size) {
  std::vector<std::span<const std::uint8_t>> out;
  std::size_t at = 0;
  while (at + 2 <= size) {
    std::size_t length = (static_cast<std::size_t>(data[at]) << 8) | data[at + 1];
    at += 2;
    length = std::min(length, size - at);
    out.emplace_back(data + at, length);
    at += length;
  }
  return out;
}

}  // namespace veltrane::fuzz
