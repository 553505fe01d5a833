// 1080p60 decode benchmark: per profile and decoder thread mode, decode plus conversion to the
// RGB24 frame with VideoDecoder, with the CPU time it took and the decoder's lag (how many packets
// went in before their pictures came out), against the ffmpeg tool decoding the same stream to
// raw RGB24; plus the cost of the conversion alone by method.
//
// Two scenes: "host", the test host's own moving picture (bars, grid, ring, a moving square: flat
// areas, as a game's interface and much of its world), and "textured", a stress scene with detail
// in every pixel and a noise patch, which costs a lossless decoder several times more.
//
// Usage: bench_media_decode [cache folder [--encode-only | profile [scene]]]
// Encoded streams are kept in the cache folder between runs.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "media/av_util.h"
#include "media/compression.h"
#include "media/rgb_convert.h"
#include "scene.h"

extern "C" {
#include <libavutil/log.h>
#include <libavutil/pixdesc.h>
}

using namespace veltrane;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int WIDTH = 1920;
constexpr int HEIGHT = 1080;
constexpr int FPS = 60;
constexpr int PICTURES = FPS * 4;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The stress scene: a scrolling textured floor, a sky gradient, moving solid shapes and a noisy
// patch (foliage), so that every profile carries detail in every pixel and motion.
void textured_scene(int t, Bytes& pixels) {
  pixels.resize(static_cast<std::size_t>(WIDTH) * HEIGHT * 4);
  unsigned noise = 0x9E3779B9u * (t + 1);
  for (int y = 0; y < HEIGHT; ++y) {
    std::uint8_t* row = &pixels[static_cast<std::size_t>(y) * WIDTH * 4];
    for (int x = 0; x < WIDTH; ++x) {
      std::uint8_t* p = row + x * 4;
      if (y < HEIGHT / 3) {
        p[0] = static_cast<std::uint8_t>(200 - y / 4);
        p[1] = static_cast<std::uint8_t>(120 + y / 6);
        p[2] = static_cast<std::uint8_t>(60 + (x + t) / 16);
      } else {
        int u = (x + 6 * t) / 24, v = (y * 2 - t * 3) / 24;
        bool tile = ((u ^ v) & 1) != 0;
        p[0] = static_cast<std::uint8_t>(tile ? 70 : 40 + (x & 31));
        p[1] = static_cast<std::uint8_t>(tile ? 110 : 90 + (y & 15));
        p[2] = static_cast<std::uint8_t>(tile ? 90 : 50 + ((x + y + t) & 63));
      }
      if (x > WIDTH * 2 / 3 && y > HEIGHT / 2) {
        noise = noise * 1664525u + 1013904223u;
        int n = static_cast<int>(noise >> 29) - 4;
        p[1] = static_cast<std::uint8_t>(std::clamp(p[1] + 40 + n * 6, 0, 255));
      }
      p[3] = 0;
    }
  }
  for (int s = 0; s < 6; ++s) {
    int cx = static_cast<int>((WIDTH / 2) + (WIDTH / 3) * std::sin((t + s * 40) * 0.03));
    int cy = HEIGHT / 3 + s * 100 + static_cast<int>(60 * std::cos(t * 0.05 + s));
    for (int y = std::max(0, cy - 60); y < std::min(HEIGHT, cy + 60); ++y) {
      for (int x = std::max(0, cx - 90); x < std::min(WIDTH, cx + 90); ++x) {
        std::uint8_t* p = &pixels[(static_cast<std::size_t>(y) * WIDTH + x) * 4];
        p[0] = static_cast<std::uint8_t>(40 * s);
        p[1] = static_cast<std::uint8_t>(255 - 30 * s);
        p[2] = static_cast<std::uint8_t>(220);
      }
    }
  }
}

void host_scene(int t, Bytes& pixels) {
  static testhost::Scene scene(WIDTH, HEIGHT);
  const auto& picture = scene.render(t, FPS);
  pixels.assign(picture.begin(), picture.end());
}

struct SceneKind {
  const char* name;
  void (*render)(int t, Bytes& pixels);
};
constexpr SceneKind SCENES[] = {{"host", host_scene}, {"textured", textured_scene}};

struct Stream {
  std::string profile;
  fs::path file;                  // Annex B, all packets back to back
  std::vector<Bytes> packets;
};

Stream load_or_encode(const VideoProfile& profile, const SceneKind& kind, const fs::path& cache) {
  Stream stream{std::string(profile.name),
                cache / (std::string(kind.name) + "-" + std::string(profile.name) + "." + std::string(profile.decoder)),
                {}};
  fs::path sizes = stream.file;
  sizes += ".sizes";
  if (fs::exists(stream.file) && fs::exists(sizes)) {
    std::ifstream data(stream.file, std::ios::binary), list(sizes);
    std::size_t size;
    while (list >> size) {
      Bytes packet(size);
      data.read(reinterpret_cast<char*>(packet.data()), static_cast<std::streamsize>(size));
      stream.packets.push_back(std::move(packet));
    }
    if (stream.packets.size() == PICTURES) return stream;
    stream.packets.clear();
  }
  // Production encoders need a GPU; the software ones make the same kind of stream.
  std::string preset = profile.name == "rgb-lossless" ? "fast" : "veryfast";
  std::printf("encoding the %s scene for %s with %s (%s), once...\n", kind.name, std::string(profile.name).c_str(),
              std::string(profile.software_encoder).c_str(), preset.c_str());
  std::fflush(stdout);
  VideoEncoder encoder(WIDTH, HEIGHT, FPS, preset, profile.name, std::nullopt, profile.software_encoder);
  Bytes pixels;
  auto start = Clock::now();
  for (int t = 0; t < PICTURES; ++t) {
    kind.render(t, pixels);
    for (auto& packet : encoder.encode(pixels)) stream.packets.push_back(std::move(packet.data));
  }
  std::printf("  %.1f s\n", ms_since(start) / 1000);
  std::ofstream data(stream.file, std::ios::binary), list(sizes);
  for (const auto& packet : stream.packets) {
    data.write(reinterpret_cast<const char*>(packet.data()), static_cast<std::streamsize>(packet.size()));
    list << packet.size() << "\n";
  }
  return stream;
}

struct Timing {
  double median = 0, p99 = 0, mean = 0;
  std::size_t frames = 0;
  std::size_t first = 0;  // pictures out after the first packet (the keyframe) alone
  std::size_t lag = 0;    // most packets in whose pictures had not come out yet
  double cpu = 0;         // process CPU time per frame, every decoder thread together
};

double cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1000 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Decode plus conversion per packet, as the video thread pays it: only the newest frame is held.
// The first WARM_UP packets warm caches and the frame pool and are not counted.
Timing time_decoder(const Stream& stream, const char* codec, const char* thread_type, int threads,
                    RgbConversion conversion) {
  constexpr std::size_t WARM_UP = 30;
  Timing timing;
  VideoDecoder decoder(codec, threads, thread_type, conversion);
  FramePtr current;
  std::vector<double> samples;
  std::size_t frames = 0, shown = 0;
  auto sink = [&](FramePtr frame) {
    ++frames;
    ++shown;
    current = std::move(frame);
  };
  Clock::time_point total_start;
  double cpu_start = 0;
  std::int64_t stamp = 0;
  for (std::size_t i = 0; i < stream.packets.size(); ++i) {
    if (i == WARM_UP) {
      total_start = Clock::now();
      cpu_start = cpu_ms();
      frames = 0;
    }
    auto start = Clock::now();
    decoder.decode(stream.packets[i], stamp += 16, sink);
    if (i >= WARM_UP) samples.push_back(ms_since(start));
    if (i == 0) timing.first = shown;
    timing.lag = std::max(timing.lag, i + 1 - std::min(i + 1, shown));
  }
  decoder.drain(sink);
  double total = ms_since(total_start);
  const double cpu = cpu_ms() - cpu_start;
  decoder.close();
  std::sort(samples.begin(), samples.end());
  timing.median = samples[samples.size() / 2];
  timing.p99 = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
  timing.frames = frames;
  timing.mean = total / static_cast<double>(std::max<std::size_t>(1, frames));
  timing.cpu = cpu / static_cast<double>(std::max<std::size_t>(1, frames));
  return timing;
}

// Largest per-channel difference between the direct conversion and swscale over the stream,
// decoding both in step (untimed).
int max_difference(const Stream& stream, const char* codec) {
  VideoDecoder fast(codec, 2, "SLICE", RgbConversion::fast);
  VideoDecoder reference(codec, 2, "SLICE", RgbConversion::swscale);
  int worst = 0;
  for (std::size_t i = 0; i < stream.packets.size(); i += 1) {
    std::vector<FramePtr> a = fast.decode(stream.packets[i]);
    std::vector<FramePtr> b = reference.decode(stream.packets[i]);
    if (a.size() != b.size()) return 999;
    if (i % 8 != 0) continue;
    for (std::size_t f = 0; f < a.size(); ++f) {
      for (std::size_t k = 0; k < a[f]->rgb.size(); ++k) {
        worst = std::max(worst, std::abs(int(a[f]->rgb[k]) - int(b[f]->rgb[k])));
      }
    }
  }
  return worst;
}

// The ffmpeg tool decoding the same stream with 2 threads to raw RGB24; its own real-time figure
// excludes process start-up. Best of two runs.
double time_ffmpeg(const Stream& stream, const char* codec) {
  double best = 1e9;
  for (int run = 0; run < 2; ++run) {
    std::string command = std::string("ffmpeg -hide_banner -nostdin -benchmark -threads 2 -f ") + codec +
                          " -i '" + stream.file.string() +
                          "' -f rawvideo -pix_fmt rgb24 -y /dev/null 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return NAN;
    std::string output;
    char buffer[512];
    while (std::fgets(buffer, sizeof(buffer), pipe)) output += buffer;
    pclose(pipe);
    std::smatch match;
    if (!std::regex_search(output, match, std::regex(R"(rtime=([0-9.]+)s)"))) {
      std::printf("ffmpeg gave no timing:\n%s\n", output.c_str());
      return NAN;
    }
    best = std::min(best, std::stod(match[1]) * 1000 / PICTURES);
  }
  return best;
}

// Conversion alone, on the stream's tenth decoded picture, by method.
void time_conversions(const Stream& stream, const char* codec) {
  const AVCodec* decoder = avcodec_find_decoder_by_name(codec);
  av::CodecContextPtr context = av::alloc_context(decoder);
  av::open_codec(context.get(), decoder, {}, "open");
  av::PacketPtr packet = av::alloc_packet();
  av::FramePtr picture = av::alloc_frame();
  for (int i = 0; i < 10; ++i) {
    av_new_packet(packet.get(), static_cast<int>(stream.packets[i].size()));
    std::copy(stream.packets[i].begin(), stream.packets[i].end(), packet->data);
    avcodec_send_packet(context.get(), packet.get());
    av_packet_unref(packet.get());
    av_frame_unref(picture.get());
    avcodec_receive_frame(context.get(), picture.get());
  }
  std::size_t size = static_cast<std::size_t>(WIDTH) * HEIGHT * 3;
  Bytes target(size);
  auto run = [&](const char* label, auto&& convert) {
    for (int i = 0; i < 3; ++i) convert();
    std::vector<double> samples;
    for (int i = 0; i < 30; ++i) {
      auto start = Clock::now();
      convert();
      samples.push_back(ms_since(start));
    }
    std::sort(samples.begin(), samples.end());
    std::printf("    %-44s %6.2f ms\n", label, samples[samples.size() / 2]);
  };
  std::printf("  %s: conversion of one decoded picture (%s)\n", stream.profile.c_str(),
              av_get_pix_fmt_name(static_cast<AVPixelFormat>(picture->format)));
  RgbConverter sws1(RgbConversion::swscale, 1), sws2(RgbConversion::swscale, 2);
  run("swscale, 1 thread", [&] { sws1.convert(picture.get(), target.data()); });
  run("swscale, 2 threads, sws_scale_frame", [&] { sws2.convert(picture.get(), target.data()); });
  if (fast_rgb_available()) {
    RgbConverter fast(RgbConversion::fast, 1);
    run("direct converter, into a held buffer", [&] { fast.convert(picture.get(), target.data()); });
    RgbConverter split(RgbConversion::fast, 2, true);
    run("direct converter, split over 2 threads", [&] { split.convert(picture.get(), target.data()); });
    run("direct converter, into a new buffer", [&] {
      Bytes fresh(size);
      fast.convert(picture.get(), fresh.data());
    });
    run("direct converter, then copied to a frame", [&] {
      fast.convert(picture.get(), target.data());
      Bytes copy(target);
    });
  }
}

}  // namespace

int main(int argc, char** argv) {
  av_log_set_level(AV_LOG_ERROR);
  fs::path cache = argc > 1 ? fs::path(argv[1]) : fs::path("media-bench-cache");
  fs::create_directories(cache);
  const bool encode_only = argc > 2 && std::string(argv[2]) == "--encode-only";
  const std::string only_profile = argc > 2 && !encode_only ? argv[2] : "";
  const std::string only_scene = argc > 3 ? argv[3] : "";
  for (const SceneKind& kind : SCENES) {
    if (!only_scene.empty() && only_scene != kind.name) continue;
    std::vector<Stream> streams;
    for (const auto& profile : PROFILES) streams.push_back(load_or_encode(profile, kind, cache));
    if (encode_only) continue;

    std::printf("\n%s scene: 1920x1080, %d frames; ms per frame (decode + RGB24); cpu: CPU time per frame of\n"
                "every decoder thread together; key: pictures out after the keyframe alone; lag: most packets\n"
                "in whose pictures were still held\n",
                kind.name, PICTURES);
    std::printf("%-13s %-11s %-8s %8s %8s %8s %8s %10s %12s %10s %4s %4s\n", "profile", "mode", "convert", "median",
                "p99", "mean", "cpu", "ffmpeg", "ours/ffmpeg", "KB/frame", "key", "lag");
    for (std::size_t i = 0; i < PROFILES.size(); ++i) {
      const VideoProfile& profile = PROFILES[i];
      const Stream& stream = streams[i];
      if (!only_profile.empty() && profile.name != only_profile) continue;
      const char* codec = profile.decoder == "hevc" ? "hevc" : "h264";
      double bytes = 0;
      for (const auto& packet : stream.packets) bytes += static_cast<double>(packet.size());
      const double kb_per_frame = bytes / 1000 / static_cast<double>(stream.packets.size());
      double ffmpeg = time_ffmpeg(stream, codec);
      // Each mode with the client's default 2 threads, the automatic one marked, then one thread
      // (what slice threading comes to on a stream without slices or wavefronts), then the
      // automatic mode with swscale's conversion.
      const std::string automatic(AUTOMATIC_THREAD_TYPE);
      struct Row {
        std::string label;
        std::string thread_type;
        int threads;
        RgbConversion conversion;
        const char* convert;
      } rows[] = {{"FRAME", "FRAME", 2, RgbConversion::fast, "direct"},
                  {"SLICE", "SLICE", 2, RgbConversion::fast, "direct"},
                  {"1 thread", "SLICE", 1, RgbConversion::fast, "direct"},
                  {automatic, automatic, 2, RgbConversion::swscale, "swscale"}};
      for (auto& row : rows) {
        if (row.thread_type == automatic && row.threads == 2) row.label += " auto";
        Timing timing = time_decoder(stream, codec, row.thread_type.c_str(), row.threads, row.conversion);
        std::printf("%-13s %-11s %-8s %8.2f %8.2f %8.2f %8.2f %10.2f %12.2f %10.1f %4zu %4zu",
                    std::string(profile.name).c_str(), row.label.c_str(), row.convert, timing.median, timing.p99,
                    timing.mean, timing.cpu, ffmpeg, timing.mean / ffmpeg, kb_per_frame, timing.first, timing.lag);
        if (timing.frames < PICTURES - 30) std::printf("  (%zu frames!)", timing.frames);
        std::printf("\n");
        std::fflush(stdout);
      }
      std::printf("%-13s direct vs swscale: largest channel difference %d\n", std::string(profile.name).c_str(),
                  max_difference(stream, codec));
      std::fflush(stdout);
    }
    std::printf("\n");
    for (std::size_t i = 0; i < PROFILES.size(); ++i) {
      if (!only_profile.empty() && PROFILES[i].name != only_profile) continue;
      time_conversions(streams[i], PROFILES[i].decoder == "hevc" ? "hevc" : "h264");
    }
  }
  return 0;
}
