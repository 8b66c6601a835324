#pragma once
// The media half's pure parts (internal): continuous outgoing numbering, H.264
// payload checks and FU-A splitting, and RTCP reading and writing.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kestrune::rtc::media {

// Outgoing sequence numbers and timestamps of one track, continuous across
// encoder restarts. A restarted encoder numbers afresh at random; passed
// through, the browser would read the jump as mass loss or stale packets.
class Continuity {
 public:
  Continuity(std::uint32_t clock_rate, std::uint16_t first_seq, std::uint32_t first_ts)
      : clock_(clock_rate == 0 ? 1 : clock_rate), first_seq_(first_seq), first_ts_(first_ts) {}

  struct Mapped {
    std::uint64_t seq;  // extended; the packet carries its low 16 bits
    std::uint32_t ts;
    bool new_run;
  };
  // None: a repeat of the last input number, dropped.
  std::optional<Mapped> map(std::uint64_t seq, std::uint32_t ts, std::chrono::nanoseconds now);
  // `extra` more numbers were used by the last mapped packet (its FU-A fragments).
  void consume(std::uint64_t extra);

 private:
  std::uint32_t clock_;
  std::uint16_t first_seq_;
  std::uint32_t first_ts_;
  bool started_ = false;
  std::uint64_t last_in_seq_ = 0;
  std::uint32_t last_in_ts_ = 0;
  std::chrono::nanoseconds last_now_{};
  std::int64_t seq_offset_ = 0;
  std::uint32_t ts_offset_ = 0;
  std::uint64_t max_out_seq_ = 0;
  std::uint32_t last_out_ts_ = 0;
};

// NAL unit types that never go to a browser: unspecified and the aggregation
// and fragmentation forms we do not send (STAP-B, MTAP16/24, FU-B, reserved).
bool h264_type_dropped(std::uint8_t nal_type);

// The payloads that carry `payload` in packets of at most `max_payload` bytes:
// itself when it fits; FU-A fragments of a single NAL unit or of an FU-A
// fragment otherwise. Empty when it cannot be split (a STAP-A, or too small a limit).
std::vector<std::vector<std::uint8_t>> h264_split(std::span<const std::uint8_t> payload, std::size_t max_payload);

namespace rtcp {

struct ReportBlock {
  std::uint32_t ssrc = 0;
  std::uint8_t fraction_lost = 0;
  std::int32_t cumulative_lost = 0;
  std::uint32_t highest_seq = 0;
  std::uint32_t jitter = 0;
  std::uint32_t lsr = 0, dlsr = 0;
};
struct Nack {
  std::uint32_t media_ssrc = 0;
  std::vector<std::uint16_t> seqs;
};
struct Pli {
  std::uint32_t media_ssrc = 0;
};
struct Fir {
  std::uint32_t ssrc = 0;
  std::uint8_t seq = 0;
};

struct Compound {
  std::vector<ReportBlock> reports;
  std::vector<Nack> nacks;
  std::vector<Pli> plis;
  std::vector<Fir> firs;
};

inline constexpr std::size_t kMaxNackSeqs = 1024;  // per compound packet

// Every packet of the compound read with bounds; none when any one is malformed
// (then nothing of it counts). Types we do not act on are skipped.
std::optional<Compound> parse(std::span<const std::uint8_t> bytes);

struct SenderInfo {
  std::uint32_t ssrc = 0;
  std::uint64_t ntp = 0;  // seconds in the high 32 bits, fraction in the low
  std::uint32_t rtp_ts = 0;
  std::uint32_t packets = 0, octets = 0;
};
// An SR without report blocks followed by SDES with the CNAME.
std::vector<std::uint8_t> sender_report(const SenderInfo& info, const std::string& cname);

}  // namespace rtcp

}  // namespace kestrune::rtc::media
