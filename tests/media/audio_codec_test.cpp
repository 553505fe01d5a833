/*
 * Sends 16-bit stereo blocks through AudioEncoder and AudioDecoder and checks that the samples
 * come back bit for bit, then feeds the decoder packets it must refuse. A packet is two header
 * bytes, a 34-byte FLAC configuration and the audio frame, which is why offset 36 recurs. Both
 * codec objects keep state between calls: a decoder takes its configuration from the first packet,
 * so tests that need a clean start create a new one. Input blocks are generated repeatably, so a
 * test can rebuild the expected block instead of storing it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "media/av_util.h"
#include "media/compression.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
}

namespace veltrane {
namespace {

// Initialised before main runs the tests, so FFmpeg's messages below fatal are already silenced
// when broken packets arrive.
const bool audio_logs_quiet = [] {
  av_log_set_level(AV_LOG_FATAL);
  return true;
}();

AudioBlock pair_block(std::int16_t left, std::int16_t right) {
  AudioBlock block(AUDIO_BLOCK_BYTES);
  for (int i = 0; i < AUDIO_FRAME_SAMPLES; ++i) {
    // Samples are interleaved, four bytes per pair: pair 2 has left at byte 8 and right at byte
    // 10. memcpy avoids casting the byte buffer to 16-bit values.
    std::memcpy(&block[i * 4], &left, 2);
    std::memcpy(&block[i * 4 + 2], &right, 2);
  }
  return block;
}

// Music-like content: two tones and a little noise, different in each block and channel.
AudioBlock tone_block(int index) {
  AudioBlock block(AUDIO_BLOCK_BYTES);
  // Fixed seed per index, and unsigned arithmetic that wraps by definition: the same index gives
  // the same block each time.
  unsigned noise = 12345u + index;
  for (int i = 0; i < AUDIO_FRAME_SAMPLES; ++i) {
    // Time runs on across blocks: block 1 starts at sample 960, or 0.02 s, so the tones join
    // without a jump.
    double t = (index * AUDIO_FRAME_SAMPLES + i) / 48000.0;
    noise = noise * 1103515245u + 12345u;
    // The top byte less 128 lies in -128..127, so the sum stays within about 20128 and fits 16
    // bits.
    auto left = static_cast<std::int16_t>(20000 * std::sin(2 * M_PI * 440 * t) + (noise >> 24) - 128);
    auto right = static_cast<std::int16_t>(32767 * std::sin(2 * M_PI * 97 * t));
    std::memcpy(&block[i * 4], &left, 2);
    std::memcpy(&block[i * 4 + 2], &right, 2);
  }
  return block;
}

// Gives the InvalidData text, or "ok" when decoding succeeds. Another kind of exception passes
// through and fails the test.
std::string error_of(AudioDecoder& decoder, const Bytes& packet) {
  try {
    decoder.decode(packet);
  } catch (const InvalidData& error) {
    return error.what();
  }
  return "ok";
}

// A FLAC packet in the streamed layout from an encoder with other settings than the stream's.
Bytes foreign_packet(int rate, int channels, int frame_size) {
  const AVCodec* codec = avcodec_find_encoder_by_name("flac");
  av::CodecContextPtr context = av::alloc_context(codec);
  context->sample_rate = rate;
  av_channel_layout_default(&context->ch_layout, channels);
  context->sample_fmt = AV_SAMPLE_FMT_S16;
  context->time_base = AVRational{1, rate};
  av::open_codec(context.get(), codec, {{"frame_size", std::to_string(frame_size)}}, "open");
  av::FramePtr frame = av::alloc_frame();
  frame->format = AV_SAMPLE_FMT_S16;
  av_channel_layout_default(&frame->ch_layout, channels);
  // Exactly one codec frame of samples, to get a packet from a single send.
  frame->nb_samples = frame_size;
  frame->sample_rate = rate;
  EXPECT_GE(av_frame_get_buffer(frame.get(), 0), 0);
  // This sample format is packed, so all channels share data[0], at two bytes per sample.
  std::memset(frame->data[0], 0x11, static_cast<std::size_t>(frame_size) * channels * 2);
  EXPECT_GE(avcodec_send_frame(context.get(), frame.get()), 0);
  av::PacketPtr packet = av::alloc_packet();
  EXPECT_GE(avcodec_receive_packet(context.get(), packet.get()), 0);
  // Same header as the stream's: a zero byte, the configuration length, the configuration, then
  // the frame.
  Bytes out{0, static_cast<std::uint8_t>(context->extradata_size)};
  out.insert(out.end(), context->extradata, context->extradata + context->extradata_size);
  out.insert(out.end(), packet->data, packet->data + packet->size);
  return out;
}

TEST(AudioCodec, SelfTestBlockComesBackExactly) {
  AudioEncoder encoder;
  AudioDecoder decoder;
  AudioBlock block = pair_block(123, -456);
  for (int i = 0; i < 3; ++i) {
    std::vector<Bytes> packets = encoder.encode(block);
    ASSERT_EQ(packets.size(), 1u);
    const Bytes& packet = packets[0];
    ASSERT_GT(packet.size(), 36u);
    EXPECT_EQ(packet[0], 0x00);
    // 0x22 is 34, the length of the configuration that follows.
    EXPECT_EQ(packet[1], 0x22);
    // STREAMINFO starts with the smallest and largest block size: 960 both.
    EXPECT_EQ(Bytes(packet.begin() + 2, packet.begin() + 6), (Bytes{0x03, 0xC0, 0x03, 0xC0}));
    std::vector<AudioBlock> blocks = decoder.decode(packet);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0], block);
    EXPECT_EQ(encoder.samples, 960 * (i + 1));
  }
}

TEST(AudioCodec, ManyBlocksRoundTripBitExact) {
  AudioEncoder encoder;
  AudioDecoder decoder;
  for (int i = 0; i < 25; ++i) {
    // Block 7 holds both 16-bit extremes; their difference, 65535, needs 17 bits, a hard case for
    // stereo coding by difference.
    AudioBlock block = i == 7 ? pair_block(-32768, 32767) : tone_block(i);
    std::vector<Bytes> packets = encoder.encode(block);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_LE(packets[0].size(), FLAC_PAYLOAD_LIMIT);
    std::vector<AudioBlock> blocks = decoder.decode(packets[0]);
    ASSERT_EQ(blocks.size(), 1u) << i;
    EXPECT_EQ(blocks[0], block) << "block " << i;
  }
}

TEST(AudioCodec, DecoderStartsAtAnyPacket) {
  AudioEncoder encoder;
  std::vector<Bytes> packets;
  for (int i = 0; i < 5; ++i) packets.push_back(encoder.encode(tone_block(i))[0]);
  AudioDecoder late;
  // Every packet brings its configuration, so a decoder that missed packets 0 to 2 can begin at 3.
  EXPECT_EQ(late.decode(packets[3]), std::vector<AudioBlock>{tone_block(3)});
  EXPECT_EQ(late.decode(packets[4]), std::vector<AudioBlock>{tone_block(4)});
}

TEST(AudioCodec, OnlyTheFirstConfigurationIsUsed) {
  AudioEncoder encoder;
  AudioDecoder decoder;
  decoder.decode(encoder.encode(tone_block(0))[0]);
  Bytes second = encoder.encode(tone_block(1))[0];
  // An all-zero configuration is one the decoder cannot start from.
  std::fill(second.begin() + 2, second.begin() + 36, 0);
  // Only the configuration was wiped; the frame is intact, so a decoder that is already configured
  // still returns the exact block.
  EXPECT_EQ(decoder.decode(second), std::vector<AudioBlock>{tone_block(1)});
  AudioDecoder fresh;
  EXPECT_NE(error_of(fresh, second), "ok");
}

TEST(AudioDecoder, RefusesMalformedPackets) {
  AudioEncoder encoder;
  Bytes good = encoder.encode(tone_block(0))[0];
  Bytes short_config = good;
  // Only the length byte changes, so the refusal must come from the declared length.
  short_config[1] = 33;
  struct Case {
    const char* label;
    Bytes packet;
    std::string error;
  } cases[] = {
      {"empty", {}, "Truncated FLAC configuration"},
      {"one byte", {0x00}, "Truncated FLAC configuration"},
      {"configuration only", Bytes(good.begin(), good.begin() + 36), "Invalid FLAC configuration"},
      {"length 33", short_config, "Invalid FLAC configuration"},
      {"length 35", Bytes{0x00, 0x23}, "Invalid FLAC configuration"},
      {"mono", foreign_packet(48000, 1, 960), "Unexpected streamed audio format"},
      {"44.1 kHz", foreign_packet(44100, 2, 960), "Unexpected streamed audio format"},
      {"480 samples", foreign_packet(48000, 2, 480), "Unexpected streamed audio format"},
  };
  for (const auto& c : cases) {
    // A new decoder each time, since one already configured would not look at the packet's
    // configuration in the same way.
    AudioDecoder decoder;
    EXPECT_EQ(error_of(decoder, c.packet), c.error) << c.label;
  }
}

TEST(AudioDecoder, GarbageFramesAreInvalidData) {
  AudioEncoder encoder;
  Bytes packet = encoder.encode(tone_block(0))[0];
  AudioDecoder decoder;
  // A good packet first, so that the damage below meets a decoder that is already configured.
  decoder.decode(packet);
  unsigned seed = 5;
  for (int round = 0; round < 200; ++round) {
    Bytes broken = packet;
    // Starts past the configuration and steps 1 to 7 bytes; the fixed seed repeats the same 200
    // damaged packets on each run.
    for (std::size_t i = 36; i < broken.size(); i += 1 + seed % 7) {
      seed = seed * 1664525u + 1013904223u;
      broken[i] = static_cast<std::uint8_t>(seed >> 24);
    }
    // Either outcome passes: whole blocks or InvalidData. Other exceptions fail the test.
    try {
      for (const auto& block : decoder.decode(broken)) EXPECT_EQ(block.size(), AUDIO_BLOCK_BYTES);
    } catch (const InvalidData&) {
    }
  }
}

TEST(AudioEncoder, RefusesAWrongBlockSize) {
  AudioEncoder encoder;
  // Four bytes short is one stereo sample pair missing; the refused block must leave the sample
  // count at zero.
  EXPECT_THROW(encoder.encode(AudioBlock(AUDIO_BLOCK_BYTES - 4)), InvalidValue);
  EXPECT_EQ(encoder.samples, 0);
}

}  // namespace
}  // namespace veltrane
