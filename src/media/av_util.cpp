/*
 * Wraps FFmpeg's allocation, error text and codec opening so that failures become exceptions and
 * allocated objects have an owner from the start.
 */
#include "media/av_util.h"

#include <new>

#include "platform/error.h"

extern "C" {
#include <libavutil/dict.h>
#include <libavutil/error.h>
}

namespace veltrane::av {

std::string error_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  // For an unknown code FFmpeg still writes a generic text, so the result of the call needs no
  // check.
  av_strerror(code, text, sizeof(text));
  return text;
}

CodecContextPtr alloc_context(const AVCodec* codec) {
  CodecContextPtr context(avcodec_alloc_context3(codec));
  if (!context) throw std::bad_alloc();
  return context;
}

FramePtr alloc_frame() {
  FramePtr frame(av_frame_alloc());
  if (!frame) throw std::bad_alloc();
  return frame;
}

PacketPtr alloc_packet() {
  PacketPtr packet(av_packet_alloc());
  if (!packet) throw std::bad_alloc();
  return packet;
}

void open_codec(AVCodecContext* context, const AVCodec* codec,
                const std::map<std::string, std::string>& options, const std::string& what) {
  AVDictionary* dictionary = nullptr;
  for (const auto& [key, value] : options) av_dict_set(&dictionary, key.c_str(), value.c_str(), 0);
  // Replaces the dictionary with one holding just the options nobody consumed, which the loop
  // below lists.
  int status = avcodec_open2(context, codec, &dictionary);
  std::string left;
  const AVDictionaryEntry* entry = nullptr;
  while ((entry = av_dict_get(dictionary, "", entry, AV_DICT_IGNORE_SUFFIX)) != nullptr) {
    if (!left.empty()) left += ", ";
    left += entry->key;
  }
  // Freed ahead of both throws; the keys were already copied into the text.
  av_dict_free(&dictionary);
  // A failed open is reported first, since leftovers may then merely mean that it stopped early.
  if (status < 0) throw Error(what + " " + codec->name + ": " + error_text(status));
  if (!left.empty()) throw Error(what + " " + codec->name + " ignored options: " + left);
}

}  // namespace veltrane::av
