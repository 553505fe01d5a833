#include "udp/frame_receiver.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace veltrane {

// A frame being assembled. Data fragments are copied straight to their place in a buffer sized for
// every fragment, so completing the frame needs no second copy.
struct FrameReceiver::Partial {
  std::uint64_t frame = 0;
  double first_arrival = 0;
  std::uint64_t timestamp = 0;
  std::size_t count = 0;
  std::uint8_t key = 0;
  std::size_t groups = 0;
  FramePayload buffer;        // count * CHUNK bytes; slot i holds data fragment i
  std::size_t received = 0;   // data fragments held
  std::size_t last_size = 0;  // length of fragment count - 1 once held
  // One table for the small per-fragment and per-group state: [0, count) fragment held,
  // [count, count + groups) members held per group, then per group the held parity's tail length
  // (0: no parity held).
  std::vector<std::uint16_t> state;
  std::unique_ptr<std::uint8_t[]> parity;  // groups * CHUNK, allocated at the first parity kept
  std::optional<double> beyond_repair;     // when it was found unable to complete without re-sends
  std::optional<std::uint64_t> proved_by;  // the later frame whose first datagram showed it; none: its parity

  std::uint16_t& held(std::size_t index) { return state[index]; }
  std::uint16_t& group_held(std::size_t group) { return state[count + group]; }
  std::uint16_t& parity_tail(std::size_t group) { return state[count + groups + group]; }
  std::size_t members(std::size_t group) const { return (count - group + groups - 1) / groups; }
  std::size_t slice_length(std::size_t index) const { return index + 1 == count ? last_size : CHUNK; }
};

struct FrameReceiver::Complete {
  std::uint64_t frame = 0;
  double completed = 0;
  std::uint64_t timestamp = 0;
  FramePayload payload;
  bool key = false;
};

FrameReceiver::FrameReceiver() = default;
FrameReceiver::~FrameReceiver() = default;
FrameReceiver::FrameReceiver(FrameReceiver&&) noexcept = default;
FrameReceiver& FrameReceiver::operator=(FrameReceiver&&) noexcept = default;

std::size_t FrameReceiver::partial_count() const { return partial_.size(); }
std::size_t FrameReceiver::complete_count() const { return complete_.size(); }
bool FrameReceiver::has_partial(std::uint64_t frame) const {
  return std::any_of(partial_.begin(), partial_.end(), [&](const auto& p) { return p->frame == frame; });
}
bool FrameReceiver::has_complete(std::uint64_t frame) const {
  return std::any_of(complete_.begin(), complete_.end(), [&](const Complete& c) { return c.frame == frame; });
}

FrameReceiver::Partial* FrameReceiver::find_partial(std::uint64_t frame) {
  // Datagrams mostly come in runs of one frame: try the newest record first.
  if (!partial_.empty() && partial_.back()->frame == frame) return partial_.back().get();
  for (auto& record : partial_) {
    if (record->frame == frame) return record.get();
  }
  return nullptr;
}

std::size_t FrameReceiver::missing_in_group(const Partial& record, std::size_t group) const {
  return record.members(group) - record.state[record.count + group];
}

void FrameReceiver::receive(std::span<const std::uint8_t> data, double now) {
  // Length checks come first so that no size below is computed from a too-short datagram.
  if (data.size() <= FRAME_HEADER_SIZE) return;
  const std::size_t size = data.size() - FRAME_HEADER_SIZE;
  if (size > CHUNK + TAIL_SIZE) return;
  // Start every line of the datagram on its way now; the checks below then overlap the fetch.
  for (std::size_t offset = 64; offset < data.size(); offset += 64) __builtin_prefetch(data.data() + offset);
  const FragmentHeader header = read_fragment_header(data.data());
  const std::size_t count = header.count;
  if (count < 1 || count > MAX_PARTS || header.key > 1) return;
  const std::size_t groups = parity_groups(count);
  const std::size_t index = header.index;
  const bool is_parity = index >= count;
  const std::uint8_t* body = data.data() + FRAME_HEADER_SIZE;
  std::size_t tail = 0;
  if (is_parity) {
    if (index >= count + groups || size != CHUNK + TAIL_SIZE) return;
    tail = load_be16(body);
    if (tail < 1 || tail > CHUNK) return;
  } else {
    if (size > CHUNK) return;
    if (index + 1 < count && size != CHUNK) return;
  }

  const std::uint64_t frame = header.sequence;
  if (sequence && frame <= *sequence) return;
  // Out of sequence too: a late frame older than one already handed out would show an older picture.
  if (handed_out_ && frame <= *handed_out_) return;
  if (!complete_.empty() && has_complete(frame)) return;

  Partial* record = find_partial(frame);
  if (record == nullptr) {
    // The sender starts a frame only once the previous one has left: what an older frame lacks now
    // was lost on the way.
    for (auto& older : partial_) {
      if (older->frame < frame && !older->beyond_repair) {
        older->beyond_repair = now;
        older->proved_by = frame;
      }
    }
    if (starts_.size() >= STARTS_KEPT) starts_.erase(starts_.begin());
    starts_.emplace_back(frame, now);
    if (header.key && (!newest_keyframe_ || frame > *newest_keyframe_)) newest_keyframe_ = frame;
    if (partial_.size() >= MAX_PARTIAL) {
      give_up(*partial_.front());
      partial_.erase(partial_.begin());
    }
    auto created = std::make_unique<Partial>();
    created->frame = frame;
    created->first_arrival = now;
    created->timestamp = header.timestamp;
    created->count = count;
    created->key = header.key;
    created->groups = groups;
    created->buffer.resize(count * CHUNK);
    created->state.assign(count + 2 * groups, 0);
    record = created.get();
    partial_.push_back(std::move(created));
  } else if (record->timestamp != header.timestamp || record->count != count ||
             record->key != header.key) {
    return;
  }

  if (is_parity) {
    const std::size_t group = index - count;
    const std::size_t missing = missing_in_group(*record, group);
    if (missing == 1) {
      repair(*record, group, body + TAIL_SIZE, tail, frame);
    } else if (missing > 1) {
      // A parity goes out after its group's data: two members missing now stay missing.
      if (!record->beyond_repair) record->beyond_repair = now;
      // Kept until all but one member is there. A group with nothing missing could never use it.
      if (!record->parity) record->parity = std::make_unique_for_overwrite<std::uint8_t[]>(groups * CHUNK);
      std::memcpy(record->parity.get() + group * CHUNK, body + TAIL_SIZE, CHUNK);
      record->parity_tail(group) = static_cast<std::uint16_t>(tail);
    }
  } else {
    std::memcpy(record->buffer.data() + index * CHUNK, body, size);
    if (index + 1 == count) record->last_size = size;
    if (!record->held(index)) {
      record->held(index) = 1;
      ++record->received;
      // Once the frame is known short, all of it had been sent: a fragment coming now is a re-send
      // (or, rarely, one that overtook nothing and was merely late).
      ++(record->beyond_repair ? tally_.resent : tally_.arrived);
      if (groups > 0) {
        const std::size_t group = parity_group_of(index, groups);
        ++record->group_held(group);
        if (record->parity_tail(group) != 0 && missing_in_group(*record, group) == 1) {
          repair(*record, group, record->parity.get() + group * CHUNK, record->parity_tail(group), frame);
        }
      }
    }
  }

  if (record->received == record->count) {
    if (complete_.size() >= MAX_COMPLETE) {
      auto oldest = std::min_element(complete_.begin(), complete_.end(),
                                     [](const Complete& a, const Complete& b) { return a.frame < b.frame; });
      if (next_in_line(oldest->frame)) ++tally_.overrun;
      complete_.erase(oldest);
    }
    Complete done;
    done.frame = frame;
    done.completed = now;
    done.timestamp = record->timestamp;
    done.payload = std::move(record->buffer);
    done.payload.resize((record->count - 1) * CHUNK + record->last_size);
    done.key = record->key != 0;
    complete_.push_back(std::move(done));
    ++completions_;
    partial_.erase(std::find_if(partial_.begin(), partial_.end(),
                                [&](const auto& p) { return p.get() == record; }));
  }
}

void FrameReceiver::repair(Partial& record, std::size_t group, const std::uint8_t* parity,
                           std::size_t tail, std::uint64_t frame) {
  // The lost slice is rebuilt in its own slot: the parity XOR every other member, each
  // zero-extended to CHUNK bytes. A short last member is folded in on its own.
  std::size_t lost = record.count;
  std::array<const std::uint8_t*, FEC_GROUP + 1> sources;
  std::size_t used = 0;
  sources[used++] = parity;
  const std::uint8_t* short_member = nullptr;
  for (std::size_t member = group; member < record.count; member += record.groups) {
    const std::uint8_t* slice = record.buffer.data() + member * CHUNK;
    if (!record.held(member)) {
      lost = member;
    } else if (record.slice_length(member) < CHUNK) {
      short_member = slice;
    } else {
      sources[used++] = slice;
    }
  }
  std::uint8_t* slot = record.buffer.data() + lost * CHUNK;
  xor_sources(slot, std::span(sources.data(), used), CHUNK);
  if (short_member) xor_into(slot, short_member, record.last_size);
  if (lost + 1 == record.count) record.last_size = tail;
  record.parity_tail(group) = 0;  // each parity repairs once
  record.held(lost) = 1;
  ++record.received;
  ++record.group_held(group);
  ++tally_.repaired;
  if (log) log("repair", frame, static_cast<std::int64_t>(lost));
}

bool FrameReceiver::next_in_line(std::uint64_t frame) const { return sequence && frame == *sequence + 1; }

void FrameReceiver::give_up(const Partial& record) { tally_.unfilled += record.count - record.received; }

std::optional<ReceivedFrame> FrameReceiver::next_frame(double now) {
  std::erase_if(partial_, [&](const auto& p) {
    if (now - p->first_arrival <= FRAME_LIFETIME) return false;
    give_up(*p);
    return true;
  });
  std::erase_if(complete_, [&](const Complete& c) {
    if (now - c.completed <= FRAME_LIFETIME) return false;
    if (next_in_line(c.frame)) ++tally_.overrun;
    return true;
  });

  auto selected = complete_.end();
  if (sequence) {
    const std::uint64_t expected = *sequence + 1;
    selected = std::find_if(complete_.begin(), complete_.end(),
                            [&](const Complete& c) { return c.frame == expected; });
  }
  if (selected == complete_.end()) {
    for (auto it = complete_.begin(); it != complete_.end(); ++it) {
      if (it->key && (selected == complete_.end() || it->frame > selected->frame)) selected = it;
    }
    // The gap report must name the frame that was expected, so resync before `sequence` moves.
    if (selected != complete_.end() && sequence) resync(now);
  }
  if (selected == complete_.end()) {
    if (complete_.empty()) return std::nullopt;
    if (!gap_since_) {
      gap_since_ = now;
      return std::nullopt;
    }
    if (now - *gap_since_ >= gap_grace && sequence) {
      resync(now);
      sequence.reset();
    }
    return std::nullopt;
  }

  const std::uint64_t frame = selected->frame;
  if (handed_out_ && frame > *handed_out_ + 1) tally_.frames_lost += frame - *handed_out_ - 1;
  sequence = frame;
  handed_out_ = frame;
  if (recovering_since_) {
    if (log) log("recovered", frame, static_cast<std::int64_t>((now - *recovering_since_) * 1000.0));
    recovering_since_.reset();
  }
  gap_since_.reset();
  ReceivedFrame out{frame, selected->timestamp, std::move(selected->payload), selected->key};
  std::erase_if(complete_, [&](const Complete& c) { return c.frame <= frame; });
  return out;
}

bool FrameReceiver::frame_ready() const {
  return std::any_of(complete_.begin(), complete_.end(), [&](const Complete& c) {
    if (sequence && c.frame == *sequence + 1) return true;
    return c.key && (!handed_out_ || c.frame > *handed_out_);
  });
}

std::optional<double> FrameReceiver::beyond_repair_since(std::uint64_t frame) const {
  const std::optional<LossProof> proof = beyond_repair(frame);
  if (!proof) return std::nullopt;
  return proof->since;
}

std::optional<FrameReceiver::LossProof> FrameReceiver::beyond_repair(std::uint64_t frame) const {
  if (handed_out_ && frame <= *handed_out_) return std::nullopt;
  if (has_complete(frame)) return std::nullopt;
  for (const auto& record : partial_) {
    if (record->frame != frame) continue;
    if (!record->beyond_repair) return std::nullopt;
    return LossProof{*record->beyond_repair, record->proved_by};
  }
  // Nothing of it held (never arrived, expired or evicted): lost since a later frame began.
  std::optional<LossProof> proof;
  for (const auto& [started, at] : starts_) {
    if (started > frame && (!proof || at < proof->since)) proof = LossProof{at, started};
  }
  return proof;
}

void FrameReceiver::resync(double now) {
  ++resyncs;
  if (!sequence) return;
  const std::uint64_t expected = *sequence + 1;
  missing_sequence = expected;
  if (log) {
    const Partial* record = find_partial(expected);
    const std::int64_t missing =
        record ? static_cast<std::int64_t>(record->count - record->received) : -1;
    log("gap", expected, missing);
    recovering_since_ = now;
  }
}

}  // namespace veltrane
