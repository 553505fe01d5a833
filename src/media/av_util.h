#pragma once
// Small FFmpeg helpers shared by the codec files: owning pointers, error texts and an open that
// refuses options the codec left unconsumed.
#include <map>
#include <memory>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

namespace veltrane::av {

struct CodecContextFree {
  void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FrameFree {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketFree {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextFree>;
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;

// FFmpeg's text for an error code.
std::string error_text(int code);

CodecContextPtr alloc_context(const AVCodec* codec);
FramePtr alloc_frame();
PacketPtr alloc_packet();

// Opens `context` with `options`; throws Error("<what> <codec name>: <FFmpeg text>") when the
// open fails, and Error("<what> <codec name> ignored options: a, b") when it leaves options in
// the dictionary, which FFmpeg otherwise lets pass silently.
void open_codec(AVCodecContext* context, const AVCodec* codec,
                const std::map<std::string, std::string>& options, const std::string& what);

}  // namespace veltrane::av
