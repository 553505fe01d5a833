/*
 * Converts 20 ms PCM blocks to FLAC payloads and back through FFmpeg. The encoder puts its codec
 * configuration in front of each frame, so a receiver can start from whichever payload reaches it
 * first. The decoder opens its codec from the first payload it accepts and keeps that codec for
 * later ones. Both sides reuse one FFmpeg packet and one frame across calls, so calls on the same
 * object must not overlap. Decoded frames must match the fixed rate, channel count and length
 * before they become blocks.
 */
#include <cstring>

#include "media/av_util.h"
#include "media/compression.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
#include <libswresample/swresample.h>
}

namespace veltrane {

namespace {

struct SwrFree {
  void operator()(SwrContext* context) const { swr_free(&context); }
};

// The default two-channel layout owns no heap memory, so it can be assigned as a plain struct and
// needs no uninit.
AVChannelLayout stereo() {
  AVChannelLayout layout{};
  av_channel_layout_default(&layout, AUDIO_CHANNELS);
  return layout;
}

// Converts a decoded frame of another sample format to packed s16 stereo. A new converter per
// frame: nothing carries over between packets.
void convert_to_s16(const AVFrame* frame, std::vector<AudioBlock>& blocks) {
  SwrContext* raw = nullptr;
  AVChannelLayout out_layout = stereo();
  int status = swr_alloc_set_opts2(&raw, &out_layout, AV_SAMPLE_FMT_S16, AUDIO_RATE,
                                   const_cast<AVChannelLayout*>(&frame->ch_layout),
                                   static_cast<AVSampleFormat>(frame->format),
                                   frame->sample_rate, 0, nullptr);
  // Takes ownership before the status check, so a converter that was allocated but fails to
  // initialise is still freed. A failed allocation leaves the pointer null, and the short circuit
  // below keeps swr_init from receiving it.
  std::unique_ptr<SwrContext, SwrFree> converter(raw);
  if (status < 0 || (status = swr_init(raw)) < 0) {
    throw InvalidData("Cannot convert streamed audio: " + av::error_text(status));
  }
  // One block is room enough because decode admits only 960-sample frames already at AUDIO_RATE.
  // The capacity passed to swr_convert counts sample frames, not bytes.
  AudioBlock block(AUDIO_BLOCK_BYTES);
  std::uint8_t* out[1] = {block.data()};
  int got = swr_convert(raw, out, AUDIO_FRAME_SAMPLES, const_cast<const std::uint8_t**>(frame->extended_data),
                        frame->nb_samples);
  if (got < 0) throw InvalidData("Cannot convert streamed audio: " + av::error_text(got));
  if (got == 0) return;
  // The result also counts sample frames: 960 x 2 channels x 2 bytes gives 3840. A shorter result
  // shrinks the block.
  block.resize(static_cast<std::size_t>(got) * AUDIO_CHANNELS * 2);
  blocks.push_back(std::move(block));
}

}  // namespace

// The packet and frame exist from construction, while the context stays null until a codec is
// opened: in the encoder's constructor, or in the decoder's first successful decode.
struct AudioCodecState {
  av::CodecContextPtr context;
  av::PacketPtr packet = av::alloc_packet();
  av::FramePtr frame = av::alloc_frame();
};

AudioEncoder::AudioEncoder() : state_(std::make_unique<AudioCodecState>()) {
  const AVCodec* codec = avcodec_find_encoder_by_name("flac");
  if (!codec) throw Error("Audio encoder flac is not available");
  AVCodecContext* context = (state_->context = av::alloc_context(codec)).get();
  context->sample_rate = AUDIO_RATE;
  context->ch_layout = stereo();
  context->sample_fmt = AV_SAMPLE_FMT_S16;
  // One tick per sample, so presentation times are plain sample counts.
  context->time_base = AVRational{1, AUDIO_RATE};
  // The frame_size text must stay equal to AUDIO_FRAME_SAMPLES, so that one block fills one FLAC
  // frame; nothing derives one from the other.
  av::open_codec(context, codec, {{"compression_level", "5"}, {"frame_size", "960"}},
                 "Cannot open audio encoder");
}

AudioEncoder::~AudioEncoder() = default;

std::vector<Bytes> AudioEncoder::encode(std::span<const std::uint8_t> pcm) {
  if (pcm.size() != AUDIO_BLOCK_BYTES) throw InvalidValue("Wrong audio block size");
  AVCodecContext* context = state_->context.get();
  AVFrame* frame = state_->frame.get();
  // Drops this side's reference to the previous block and resets the frame's fields, which is why
  // they are all set again below. The encoder keeps its own reference if it still needs the old
  // samples.
  av_frame_unref(frame);
  frame->format = AV_SAMPLE_FMT_S16;
  frame->ch_layout = stereo();
  frame->nb_samples = AUDIO_FRAME_SAMPLES;
  frame->sample_rate = AUDIO_RATE;
  int status = av_frame_get_buffer(frame, 0);
  if (status < 0) throw Error("Cannot allocate an audio frame: " + av::error_text(status));
  // Blocks get times 0, 960, 1920 and so on. The count advances before the send, so a block the
  // encoder refuses still uses up its 960 samples.
  frame->pts = samples;
  samples += AUDIO_FRAME_SAMPLES;
  std::memcpy(frame->data[0], pcm.data(), pcm.size());

  Bytes config;
  if (context->extradata && context->extradata_size > 0) {
    config.assign(context->extradata, context->extradata + context->extradata_size);
  }
  // The length prefix has two bytes, so 65535 is the most it can express.
  if (config.size() > 0xFFFF) throw Error("FLAC configuration too large");
  status = avcodec_send_frame(context, frame);
  if (status < 0) throw Error("Audio encoding failed: " + av::error_text(status));

  std::vector<Bytes> out;
  AVPacket* packet = state_->packet.get();
  while ((status = avcodec_receive_packet(context, packet)) >= 0) {
    // The encoder's closing packet carries only updated configuration and no audio.
    if (packet->size > 0) {
      // With a 34-byte configuration the prefix is 00 22, the configuration fills bytes 2 to 35
      // and the frame starts at byte 36.
      Bytes payload(2 + config.size() + packet->size);
      payload[0] = static_cast<std::uint8_t>(config.size() >> 8);
      payload[1] = static_cast<std::uint8_t>(config.size() & 0xFF);
      if (!config.empty()) std::memcpy(payload.data() + 2, config.data(), config.size());
      std::memcpy(payload.data() + 2 + config.size(), packet->data, packet->size);
      out.push_back(std::move(payload));
    }
    av_packet_unref(packet);
  }
  // EAGAIN is the normal end of the loop: the encoder wants the next block.
  if (status != AVERROR(EAGAIN) && status != AVERROR_EOF) {
    throw Error("Audio encoding failed: " + av::error_text(status));
  }
  return out;
}

// Opens nothing yet, because the codec needs the configuration that arrives with the first
// payload.
AudioDecoder::AudioDecoder() : state_(std::make_unique<AudioCodecState>()) {}

AudioDecoder::~AudioDecoder() = default;

std::vector<AudioBlock> AudioDecoder::decode(std::span<const std::uint8_t> data) {
  if (data.size() < 2) throw InvalidData("Truncated FLAC configuration");
  std::size_t config_size = (static_cast<std::size_t>(data[0]) << 8) | data[1];
  // Besides the exact configuration length, at least one frame byte is required: 36 bytes are
  // refused, 37 pass.
  if (config_size != FLAC_CONFIG_BYTES || data.size() <= config_size + 2) {
    throw InvalidData("Invalid FLAC configuration");
  }
  if (data.size() > FLAC_PAYLOAD_LIMIT) throw InvalidData("FLAC packet too large");

  if (!state_->context) {
    const AVCodec* codec = avcodec_find_decoder_by_name("flac");
    if (!codec) throw Error("Audio decoder flac is not available");
    // Kept local until the open succeeds, so after a failure the state holds no context and the
    // next payload tries again. The extradata belongs to the context and needs zeroed padding
    // behind it, since FFmpeg's readers may run past the end.
    av::CodecContextPtr context = av::alloc_context(codec);
    // The first packet's configuration serves the decoder's whole life.
    context->extradata =
        static_cast<std::uint8_t*>(av_mallocz(config_size + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!context->extradata) throw std::bad_alloc();
    std::memcpy(context->extradata, data.data() + 2, config_size);
    context->extradata_size = static_cast<int>(config_size);
    try {
      av::open_codec(context.get(), codec, {}, "Cannot open audio decoder");
    } catch (const InvalidData&) {
      throw;
    } catch (const Error& error) {
      throw InvalidData(error.what());
    }
    state_->context = std::move(context);
  }

  AVCodecContext* context = state_->context.get();
  AVPacket* packet = state_->packet.get();
  std::size_t frame_size = data.size() - 2 - config_size;
  if (av_new_packet(packet, static_cast<int>(frame_size)) < 0) throw std::bad_alloc();
  std::memcpy(packet->data, data.data() + 2 + config_size, frame_size);
  int status = avcodec_send_packet(context, packet);
  // Released before the status check, so a refused packet does not keep its bytes. The decoder
  // holds its own reference to what it still needs.
  av_packet_unref(packet);
  if (status < 0) throw InvalidData(av::error_text(status));

  std::vector<AudioBlock> blocks;
  AVFrame* frame = state_->frame.get();
  for (;;) {
    status = avcodec_receive_frame(context, frame);
    if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) break;
    if (status < 0) throw InvalidData(av::error_text(status));
    // Both branches below rely on these checks: the direct copy reads exactly 3840 bytes, and the
    // converter's output has room for one block only.
    bool expected = frame->sample_rate == AUDIO_RATE &&
                    frame->ch_layout.nb_channels == AUDIO_CHANNELS &&
                    frame->nb_samples == AUDIO_FRAME_SAMPLES;
    if (!expected) {
      av_frame_unref(frame);
      throw InvalidData("Unexpected streamed audio format");
    }
    // This format is interleaved, so data[0] holds both channels. Planar or wider samples go
    // through the converter.
    if (frame->format == AV_SAMPLE_FMT_S16) {
      blocks.emplace_back(frame->data[0], frame->data[0] + AUDIO_BLOCK_BYTES);
    } else {
      try {
        convert_to_s16(frame, blocks);
      } catch (...) {
        // The frame lives in the state, so its buffer would otherwise stay held after the
        // exception.
        av_frame_unref(frame);
        throw;
      }
    }
    av_frame_unref(frame);
  }
  return blocks;
}

}  // namespace veltrane
