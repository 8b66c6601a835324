/*
 * Gives a track's packets continuous outgoing numbers, cuts H.264 payloads to packet size, and
 * reads and writes RTCP bytes. Only Continuity keeps state: map numbers a packet and updates the
 * run, and when that packet was split, consume must follow before the next map so that the extra
 * fragments get numbers of their own. The splitting and RTCP functions work on their arguments
 * alone.
 */
#include "kestrune-rtc/media.hpp"

#include <algorithm>

namespace kestrune::rtc::media {

namespace {

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
void put32(std::vector<std::uint8_t>& o, std::uint32_t v) {
  o.push_back(static_cast<std::uint8_t>(v >> 24));
  o.push_back(static_cast<std::uint8_t>(v >> 16));
  o.push_back(static_cast<std::uint8_t>(v >> 8));
  o.push_back(static_cast<std::uint8_t>(v));
}

// The run's numbers start well above zero so that a slightly older packet of
// the first run never maps below it.
constexpr std::uint64_t kSeqBase = 1u << 16;

}  // namespace

std::optional<Continuity::Mapped> Continuity::map(std::uint64_t seq, std::uint32_t ts, std::chrono::nanoseconds now) {
  if (!started_) {
    started_ = true;
    seq_offset_ = static_cast<std::int64_t>(kSeqBase + first_seq_) - static_cast<std::int64_t>(seq);
    ts_offset_ = first_ts_ - ts;
    last_in_seq_ = seq, last_in_ts_ = ts, last_now_ = now;
    max_out_seq_ = kSeqBase + first_seq_;
    last_out_ts_ = first_ts_;
    return Mapped{max_out_seq_, first_ts_, true};
  }
  std::int64_t d = static_cast<std::int64_t>(seq - last_in_seq_);
  if (d == 0) return std::nullopt;
  // A clock that steps back counts as no time elapsed, so the new timestamp is not pulled
  // backwards.
  auto elapsed = std::max(now - last_now_, std::chrono::nanoseconds{0});
  std::int64_t elapsed_ticks = static_cast<std::int64_t>(
      static_cast<long double>(elapsed.count()) * clock_ / 1e9L);
  // Read as signed 32 bits, a timestamp that wraps is still a small step: from 0xFFFFFFF0 to 0x10
  // is +32.
  std::int64_t ts_delta = static_cast<std::int32_t>(ts - last_in_ts_);
  // Forward, more than 10 s beyond the elapsed time. Backward by more than 1 s
  // too: a fresh encoder whose clock starts again at 0 while its random first
  // number happens to land near ours would otherwise stay in the run, and the
  // browser holds every picture older than the last it showed.
  std::int64_t beyond = ts_delta - elapsed_ticks;
  bool ts_jump = beyond > std::int64_t{10} * clock_ || beyond < -std::int64_t{clock_};
  // Up to 100 back passes as reordering and up to 3000 ahead as loss, which the browser sees as a
  // gap. Anything further is taken as a source that numbers afresh.
  bool new_run = d < -100 || d > 3000 || ts_jump;
  std::uint64_t out_seq;
  std::uint32_t out_ts;
  if (new_run) {
    out_seq = max_out_seq_ + 1;
    // Advances by the time that really passed, and by one tick at least so the new run does not
    // reuse the last timestamp: 40 ms at 90,000 Hz adds 3600.
    out_ts = last_out_ts_ + static_cast<std::uint32_t>(std::max<std::int64_t>(1, elapsed_ticks));
    seq_offset_ = static_cast<std::int64_t>(out_seq) - static_cast<std::int64_t>(seq);
    ts_offset_ = out_ts - ts;
  } else {
    out_seq = static_cast<std::uint64_t>(static_cast<std::int64_t>(seq) + seq_offset_);
    out_ts = ts + ts_offset_;
  }
  last_in_seq_ = seq, last_in_ts_ = ts, last_now_ = now;
  // A late packet maps below the highest number, so the maximum is kept: a new run has to begin
  // above all numbers used.
  max_out_seq_ = std::max(max_out_seq_, out_seq);
  last_out_ts_ = out_ts;
  return Mapped{out_seq, out_ts, new_run};
}

// Moves the offset as well as the maximum, so the run's later packets land after the fragments: a
// packet mapped to 70000 and sent as three calls this with 2, and the next input number becomes
// 70003.
void Continuity::consume(std::uint64_t extra) {
  seq_offset_ += static_cast<std::int64_t>(extra);
  max_out_seq_ += extra;
}

bool h264_type_dropped(std::uint8_t t) { return t == 0 || (t >= 25 && t <= 27) || t >= 29; }

std::vector<std::vector<std::uint8_t>> h264_split(std::span<const std::uint8_t> payload, std::size_t max_payload) {
  if (payload.size() <= max_payload) return {std::vector<std::uint8_t>(payload.begin(), payload.end())};
  // Each fragment spends two bytes on the FU indicator and header, so a limit of 2 or less leaves
  // no room for data and the loop below could not advance.
  if (payload.empty() || max_payload <= 2) return {};
  std::uint8_t type = payload[0] & 0x1F;
  std::uint8_t nal_type;
  bool first_start = true, last_end = true;
  std::span<const std::uint8_t> data;
  if (type >= 1 && type <= 23) {
    nal_type = type;
    data = payload.subspan(1);
  } else if (type == 28 && payload.size() >= 2) {
    // A fragment that is cut again keeps its own start and end bits, so only the piece that really
    // begins or ends the NAL unit is marked. A middle fragment yields pieces with neither bit.
    nal_type = payload[1] & 0x1F;
    first_start = payload[1] & 0x80;
    last_end = payload[1] & 0x40;
    data = payload.subspan(2);
  } else {
    return {};
  }
  std::uint8_t indicator = static_cast<std::uint8_t>((payload[0] & 0xE0) | 28);
  // A 3000-byte NAL unit under a limit of 1200 has 2999 bytes after its header, cut into 1198,
  // 1198 and 603. For type 5 the FU headers are 0x85, 0x05 and 0x45.
  std::size_t chunk = max_payload - 2;
  std::vector<std::vector<std::uint8_t>> out;
  for (std::size_t pos = 0; pos < data.size(); pos += chunk) {
    std::size_t n = std::min(chunk, data.size() - pos);
    bool first = pos == 0, last = pos + n == data.size();
    std::vector<std::uint8_t> f;
    f.reserve(n + 2);
    f.push_back(indicator);
    f.push_back(static_cast<std::uint8_t>(nal_type | (first && first_start ? 0x80 : 0) | (last && last_end ? 0x40 : 0)));
    f.insert(f.end(), data.begin() + static_cast<std::ptrdiff_t>(pos), data.begin() + static_cast<std::ptrdiff_t>(pos + n));
    out.push_back(std::move(f));
  }
  return out;
}

namespace rtcp {

std::optional<Compound> parse(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 4) return std::nullopt;
  Compound c;
  std::size_t nack_seqs = 0;
  std::size_t pos = 0;
  auto block = [](const std::uint8_t* p) {
    ReportBlock b;
    b.ssrc = be32(p);
    b.fraction_lost = p[4];
    std::int32_t lost = static_cast<std::int32_t>((std::uint32_t{p[5]} << 16) | (std::uint32_t{p[6]} << 8) | p[7]);
    // Extends the sign of the 24-bit field: 0xFFFFFF becomes -1.
    if (lost & 0x800000) lost -= 1 << 24;
    b.cumulative_lost = lost;
    b.highest_seq = be32(p + 8);
    b.jitter = be32(p + 12);
    b.lsr = be32(p + 16);
    b.dlsr = be32(p + 20);
    return b;
  };
  while (pos < bytes.size()) {
    if (bytes.size() - pos < 4) return std::nullopt;
    const std::uint8_t* h = bytes.data() + pos;
    if ((h[0] >> 6) != 2) return std::nullopt;
    // The length field counts 32-bit words less one: 6 means 28 bytes.
    std::size_t len = (std::size_t{be16(h + 2)} + 1) * 4;
    if (len > bytes.size() - pos) return std::nullopt;
    std::size_t body_len = len - 4;
    // The last byte of a padded packet counts the padding, itself included. Zero, or more than the
    // body holds, rejects the whole compound.
    if (h[0] & 0x20) {
      std::uint8_t pad = h[len - 1];
      if (pad == 0 || pad > body_len) return std::nullopt;
      body_len -= pad;
    }
    const std::uint8_t* body = h + 4;
    std::uint8_t count = h[0] & 0x1F;
    switch (h[1]) {
      case 200:  // SR: sender info, then report blocks
      case 201: {
        std::size_t head = h[1] == 200 ? 24 : 4;
        if (body_len < head + 24u * count) return std::nullopt;
        for (std::uint8_t i = 0; i < count; ++i) c.reports.push_back(block(body + head + 24u * i));
        break;
      }
      case 205:  // transport feedback: generic NACK; transport-cc and the rest skipped
        if (body_len < 8) return std::nullopt;
        // In feedback packets the header's low five bits are a format, not a count of blocks.
        if (count == 1) {
          Nack n;
          n.media_ssrc = be32(body + 4);
          for (std::size_t f = 8; f + 4 <= body_len; f += 4) {
            std::uint16_t pid = be16(body + f), blp = be16(body + f + 2);
            // An entry is one number and a bitmap of the 16 after it: 100 with 0x0005 asks for
            // 100, 101 and 103, and the cast wraps 65535 to 0. Past the bound numbers are left
            // out, but the compound still reads.
            if (nack_seqs++ < kMaxNackSeqs) n.seqs.push_back(pid);
            for (int b = 0; b < 16; ++b)
              if ((blp >> b) & 1)
                if (nack_seqs++ < kMaxNackSeqs) n.seqs.push_back(static_cast<std::uint16_t>(pid + b + 1));
          }
          c.nacks.push_back(std::move(n));
        }
        break;
      case 206:  // payload-specific feedback: PLI and FIR; REMB and the rest skipped
        if (body_len < 8) return std::nullopt;
        if (count == 1) c.plis.push_back(Pli{be32(body + 4)});
        if (count == 4) {
          // An FIR names its targets in 8-byte entries, so the media SSRC of the fixed part is not
          // used.
          for (std::size_t f = 8; f + 8 <= body_len; f += 8) c.firs.push_back(Fir{be32(body + f), body[f + 4]});
        }
        break;
      default:
        break;
    }
    pos += len;
  }
  return c;
}

std::vector<std::uint8_t> sender_report(const SenderInfo& info, const std::string& cname) {
  std::vector<std::uint8_t> o;
  o.reserve(28 + 12 + cname.size());
  o.insert(o.end(), {0x80, 200, 0, 6});
  put32(o, info.ssrc);
  put32(o, static_cast<std::uint32_t>(info.ntp >> 32));
  put32(o, static_cast<std::uint32_t>(info.ntp));
  put32(o, info.rtp_ts);
  put32(o, info.packets);
  put32(o, info.octets);
  std::size_t name = std::min<std::size_t>(cname.size(), 255);
  // For a 10-byte name the SSRC, item header, name and one zero make 17 bytes, rounded up to 20,
  // so the length field below reads 5.
  std::size_t chunk = (4 + 2 + name + 1 + 3) / 4 * 4;  // at least one zero ends the items
  std::size_t start = o.size();
  o.insert(o.end(), {0x81, 202, 0, static_cast<std::uint8_t>(chunk / 4)});
  put32(o, info.ssrc);
  o.push_back(1);  // CNAME
  o.push_back(static_cast<std::uint8_t>(name));
  o.insert(o.end(), cname.begin(), cname.begin() + static_cast<std::ptrdiff_t>(name));
  while (o.size() < start + 4 + chunk) o.push_back(0);
  return o;
}

}  // namespace rtcp

}  // namespace kestrune::rtc::media
