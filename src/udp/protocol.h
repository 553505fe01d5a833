#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace veltrane {

// Constants both ends of the video datagram protocol agree on.
inline constexpr std::size_t CHUNK = 1100;       // payload of every data fragment but a frame's last
inline constexpr std::size_t MAX_PARTS = 2048;   // most data fragments of one frame
inline constexpr std::size_t FEC_GROUP = 12;     // most data fragments covered by one parity fragment
inline constexpr std::size_t FRAME_HEADER_SIZE = 17;
inline constexpr std::size_t TAIL_SIZE = 2;
inline constexpr std::size_t MAX_FRAME_BYTES = CHUNK * MAX_PARTS;
inline constexpr std::string_view ALPN = "veltrane-video/1";
inline constexpr std::uint16_t PORT = 8767;
inline constexpr int SOCKET_BUFFER = 2097152;
inline constexpr double IDLE_TIMEOUT_S = 5.0;
inline constexpr std::size_t MAX_DATAGRAM_FRAME_SIZE = 1200;
inline constexpr std::uint64_t CONNECTION_FLOW_LIMIT = 4096;
inline constexpr std::uint64_t STREAM_FLOW_LIMIT = 256;
inline constexpr std::uint8_t KEYFRAME_REQUEST = 0x4B;  // 'K'
inline constexpr std::size_t TICKET_BYTES = 32;

}  // namespace veltrane
