#pragma once
#include <cstdint>
#include <random>
#include <vector>

#include "udp/protocol.h"

namespace veltrane::testing {

// Payload bytes that differ from slice to slice, so a misplaced or wrongly repaired slice shows.
inline std::vector<std::uint8_t> make_payload(std::size_t size, std::uint32_t seed = 1) {
  std::vector<std::uint8_t> payload(size);
  std::mt19937 generator(seed);
  for (auto& byte : payload) byte = static_cast<std::uint8_t>(generator());
  return payload;
}

// Every datagram of a frame, materialised.
inline std::vector<std::vector<std::uint8_t>> all_parts(std::uint32_t sequence, std::uint64_t timestamp,
                                                        const std::vector<std::uint8_t>& payload,
                                                        bool key) {
  std::vector<std::vector<std::uint8_t>> out;
  for (auto datagram : frame_parts(sequence, timestamp, payload, key)) {
    out.emplace_back(datagram.begin(), datagram.end());
  }
  return out;
}

}  // namespace veltrane::testing
