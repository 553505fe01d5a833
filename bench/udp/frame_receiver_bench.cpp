// Reassembly is copying: the datagrams of a frame through FrameReceiver beside a plain memcpy of the
// same frame bytes in the same run. Goal: no loss at most 2x memcpy, one loss in every group at
// most 3x. The ratios are printed after the table.
#include <benchmark/benchmark.h>

#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "udp/frame_receiver.h"
#include "udp/protocol.h"

namespace {

using namespace veltrane;

constexpr std::size_t KEYFRAME_BYTES = 200 * 1000;
constexpr std::size_t FRAME_BYTES = 30 * 1000;

std::vector<std::uint8_t> payload_of(std::size_t size) {
  std::vector<std::uint8_t> payload(size);
  for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>(i * 131 + (i >> 8));
  return payload;
}

void BM_Memcpy(benchmark::State& state) {
  const auto source = payload_of(static_cast<std::size_t>(state.range(0)));
  std::vector<std::uint8_t> target(source.size());
  for (auto _ : state) {
    std::memcpy(target.data(), source.data(), source.size());
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source.size()));
}

// The floor of any reassembly: the same bytes copied slice by slice out of separate datagram buffers.
void BM_SliceCopy(benchmark::State& state) {
  const auto payload = payload_of(static_cast<std::size_t>(state.range(0)));
  const auto parts = frame_parts(0, 1234, payload, false);
  std::vector<std::vector<std::uint8_t>> datagrams;
  for (std::size_t i = 0; i < parts.data_count(); ++i) datagrams.push_back(parts.datagram(i));
  std::vector<std::uint8_t> target(payload.size());
  for (auto _ : state) {
    std::uint8_t* out = target.data();
    for (const auto& d : datagrams) {
      std::memcpy(out, d.data() + FRAME_HEADER_SIZE, d.size() - FRAME_HEADER_SIZE);
      out += d.size() - FRAME_HEADER_SIZE;
    }
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}

// range(0): frame size; range(1): 1 to lose the first member of every parity group (a burst of
// G consecutive fragments, the loss pattern the interleaving is for).
void BM_Reassembly(benchmark::State& state) {
  const auto payload = payload_of(static_cast<std::size_t>(state.range(0)));
  const bool lose = state.range(1) != 0;
  const bool key = payload.size() == KEYFRAME_BYTES;
  const auto parts = frame_parts(0, 1234, payload, key);
  std::vector<std::vector<std::uint8_t>> datagrams;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (lose && i < parts.group_count()) continue;
    datagrams.push_back(parts.datagram(i));
  }
  FrameReceiver receiver;
  receiver.sequence = 0;  // in sequence, so every frame is handed out as it completes
  std::uint32_t sequence = 0;
  double now = 0;
  for (auto _ : state) {
    ++sequence;
    now += 0.001;
    // Each frame needs a fresh sequence number; one word store per datagram keeps the patch from
    // stalling the receiver's header load.
    const std::uint32_t wire = __builtin_bswap32(sequence);
    for (auto& d : datagrams) std::memcpy(d.data(), &wire, sizeof wire);
    for (const auto& d : datagrams) receiver.receive(d, now);
    auto frame = receiver.next_frame(now);
    if (!frame || frame->payload.size() != payload.size()) {
      state.SkipWithError("frame not reassembled");
      break;
    }
    benchmark::DoNotOptimize(frame->payload.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}

// The same work with a working set far beyond the last-level cache, as in the running client where
// decoding and drawing pass between two frames' datagrams: the sources rotate through 64 MB of
// frames, and both sides write into a recycled buffer (reassembly gets its buffer from the
// allocator, which hands back the one just freed).
constexpr std::size_t COLD_BYTES = 64u << 20;
std::size_t cold_frames(std::size_t size) { return COLD_BYTES / size; }

void BM_MemcpyCold(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  std::vector<std::vector<std::uint8_t>> sources;
  const std::size_t rotation = cold_frames(size);
  for (std::size_t f = 0; f < rotation; ++f) sources.push_back(payload_of(size));
  std::vector<std::uint8_t> target(size);
  std::size_t f = 0;
  for (auto _ : state) {
    std::memcpy(target.data(), sources[f].data(), size);
    f = (f + 1) % rotation;
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_ReassemblyCold(benchmark::State& state) {
  const auto payload = payload_of(static_cast<std::size_t>(state.range(0)));
  const bool lose = state.range(1) != 0;
  const bool key = payload.size() == KEYFRAME_BYTES;
  // Frame f carries sequence f + 1; a new receiver starts each round so the sequences repeat.
  const std::size_t rotation = cold_frames(payload.size());
  std::vector<std::vector<std::vector<std::uint8_t>>> frames(rotation);
  for (std::size_t f = 0; f < rotation; ++f) {
    const auto parts = frame_parts(static_cast<std::uint32_t>(f + 1), 1234, payload, key);
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (lose && i < parts.group_count()) continue;
      frames[f].push_back(parts.datagram(i));
    }
  }
  FrameReceiver receiver;
  receiver.sequence = 0;
  std::size_t f = 0;
  double now = 0;
  for (auto _ : state) {
    now += 0.001;
    for (const auto& d : frames[f]) receiver.receive(d, now);
    auto frame = receiver.next_frame(now);
    if (!frame || frame->payload.size() != payload.size()) {
      state.SkipWithError("frame not reassembled");
      break;
    }
    benchmark::DoNotOptimize(frame->payload.data());
    if (++f == rotation) {
      f = 0;
      receiver = FrameReceiver();
      receiver.sequence = 0;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}

// The machine may be shared: repeat short runs and compare the fastest of each.
constexpr int REPETITIONS = 15;
constexpr double MIN_TIME = 0.05;
BENCHMARK(BM_Memcpy)->Arg(KEYFRAME_BYTES)->Arg(FRAME_BYTES)->Repetitions(REPETITIONS)->MinTime(MIN_TIME);
BENCHMARK(BM_SliceCopy)->Arg(KEYFRAME_BYTES)->Arg(FRAME_BYTES)->Repetitions(REPETITIONS)->MinTime(MIN_TIME);
// Both frame sizes, without and with one loss per group.
void reassembly_cases(benchmark::internal::Benchmark* b) {
  for (std::int64_t size : {KEYFRAME_BYTES, FRAME_BYTES}) {
    for (std::int64_t loss : {0, 1}) b->Args({size, loss});
  }
  b->Repetitions(REPETITIONS)->MinTime(MIN_TIME);
}
BENCHMARK(BM_Reassembly)->Apply(reassembly_cases);
BENCHMARK(BM_MemcpyCold)->Arg(KEYFRAME_BYTES)->Arg(FRAME_BYTES)->Repetitions(REPETITIONS)->MinTime(MIN_TIME);
BENCHMARK(BM_ReassemblyCold)->Apply(reassembly_cases);

// Console output plus the ratios of the fastest repetitions to memcpy of the same size.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      const std::string name = run.run_name.function_name + "/" + run.run_name.args;
      const double time = run.GetAdjustedRealTime();
      const auto it = times_.find(name);
      if (it == times_.end() || time < it->second) times_[name] = time;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const char* cache : {"", "Cold"}) {
      const std::string copy_name = std::string("BM_Memcpy") + cache + "/";
      const std::string reassembly_name = std::string("BM_Reassembly") + cache + "/";
      std::cout << (*cache ? "Working set beyond the cache:\n" : "Everything in cache:\n");
      for (std::size_t size : {KEYFRAME_BYTES, FRAME_BYTES}) {
        const auto copy = times_.find(copy_name + std::to_string(size));
        if (copy == times_.end()) continue;
        const auto slices = times_.find(std::string("BM_SliceCopy/") + std::to_string(size));
        if (!*cache && slices != times_.end()) {
          std::cout << "  " << size << " bytes, slice by slice memcpy: " << slices->second / copy->second
                    << "x memcpy\n";
        }
        for (int loss : {0, 1}) {
          const auto it = times_.find(reassembly_name + std::to_string(size) + "/" + std::to_string(loss));
          if (it == times_.end()) continue;
          std::cout << "  " << size << " bytes, " << (loss ? "one loss per group" : "no loss") << ": "
                    << it->second / copy->second << "x memcpy (goal " << (loss ? 3 : 2) << "x)\n";
        }
      }
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  // Repetitions of all benchmarks are interleaved, so a slow spell of a shared machine spreads over
  // every figure instead of skewing one ratio.
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave.data());
  argc = static_cast<int>(args.size());
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
