/*
 * Drives ReliableStream by hand, with no sockets or real clock: time is a number in milliseconds
 * that is passed in. Peer segments go in through on_data, acknowledgements through on_ack, and
 * what the stream wants sent comes back from on_timer, so a test calls on_timer both to look at
 * the output and to clear an acknowledgement that is owed. The single-stream cases are plain
 * functions listed in a table and run by one parameterized test. After them, one test follows a
 * stream whose peer never answers until it gives up, and the last runs two streams against each
 * other over a simulated link.
 */
#include "kestrune-core/forward/reliable_stream.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "kestrune-core/service/wire/term_fwd_msgs.hpp"
#include "kestrune-core/tests/forward/stream_link.hpp"

namespace kestrune::core::forward {
namespace {

using service::wire::kStreamSegmentMaxBytes;
using Seqs = std::vector<std::uint32_t>;

constexpr std::size_t kFull = kStreamSegmentMaxBytes;

Bytes bytes_of(std::size_t n, std::uint8_t fill) { return Bytes(n, fill); }
segment::Data data_seg(std::size_t n, std::uint8_t fill) { return segment::Data{bytes_of(n, fill)}; }
segment::Close close_seg(std::string reason) { return segment::Close{std::move(reason)}; }

template <class T>
std::vector<T> only(const std::vector<StreamOutput>& outs) {
  std::vector<T> got;
  for (const StreamOutput& o : outs) {
    if (const T* t = std::get_if<T>(&o)) got.push_back(*t);
  }
  return got;
}

Seqs data_seqs(const std::vector<StreamOutput>& outs) {
  Seqs seqs;
  for (const output::Data& d : only<output::Data>(outs)) seqs.push_back(d.seq);
  return seqs;
}

Seqs range(std::uint32_t from, std::uint32_t to) {
  Seqs seqs;
  for (std::uint32_t i = from; i < to; ++i) seqs.push_back(i);
  return seqs;
}

// A stream with data queued and nothing sent yet. bytes must fit the send buffer, 65,536 for a
// terminal stream and 1,048,576 for a forward one, or the check inside fails. The false means that
// no acknowledgement is owed at the start.
ReliableStream sender(const StreamParams& params, std::size_t bytes) {
  ReliableStream s = ReliableStream::make(0, params, false);
  const Bytes payload = bytes_of(bytes, 0x5A);
  EXPECT_EQ(s.offer(payload), bytes);
  return s;
}

// ---------------------------------------------------------------- single-stream cases

struct StreamCase {
  const char* name;
  void (*run)();
};

void zero_window_drops_the_next_expected_segment() {
  ReliableStream s = ReliableStream::make(0, kTerminalStream, false);
  for (std::uint32_t i = 0; i < 32; ++i) s.on_data(i, data_seg(kFull, 1), 0);
  EXPECT_EQ(s.rcv_next(), 32u);
  EXPECT_EQ(s.available_window(), 0u);
  // An Ack holds the next number expected, the numbers held out of order and the free window in
  // segments. Here 0 to 31 have arrived and nothing is free.
  EXPECT_EQ(only<output::Ack>(s.on_timer(0)), (std::vector<output::Ack>{{32, {}, 0}}));

  // Number 32 is the one expected next, but with no room left it is dropped and not stored. An
  // answer is still owed at once, and it repeats the closed window.
  s.on_data(32, data_seg(1, 2), 1);
  EXPECT_EQ(s.rcv_next(), 32u);
  EXPECT_EQ(s.recv_buffer_bytes(), 32 * kFull);
  EXPECT_EQ(s.ack_due(), 1u);
  EXPECT_EQ(s.on_timer(1), (std::vector<StreamOutput>{output::Ack{32, {}, 0}}));
}

void consumed_bytes_reopen_the_window() {
  ReliableStream s = ReliableStream::make(0, kTerminalStream, false);
  for (std::uint32_t i = 0; i < 32; ++i) s.on_data(i, data_seg(kFull, 1), 0);
  s.on_timer(0);
  EXPECT_EQ(s.last_wnd_sent(), 0u);
  // Taking bytes does not free them; reporting them does.
  EXPECT_EQ(s.take_received().size(), 32 * kFull);
  EXPECT_EQ(s.available_window(), 0u);
  EXPECT_EQ(s.ack_due(), std::nullopt);

  s.consumed(kFull, 2);  // a closed window opens: said at once
  EXPECT_EQ(s.ack_due(), 2u);
  EXPECT_EQ(s.on_timer(2), (std::vector<StreamOutput>{output::Ack{32, {}, 1}}));
  s.consumed(7 * kFull, 3);  // 8 free is less than 1 + 32 / 4
  EXPECT_EQ(s.ack_due(), std::nullopt);
  s.consumed(1, 4);  // a part of a segment frees nothing
  EXPECT_EQ(s.ack_due(), std::nullopt);
  // Consumed after this are 9 × kFull + 1 bytes. The 23 × kFull − 1 still held round up to 23
  // segments, so 32 − 23 = 9 are free, just what the rule above asks for.
  s.consumed(kFull, 5);  // 9 free
  EXPECT_EQ(s.ack_due(), 5u);
  EXPECT_EQ(s.on_timer(5), (std::vector<StreamOutput>{output::Ack{32, {}, 9}}));
  s.consumed(1'000'000, 6);  // more than was pending counts as all of it
  EXPECT_EQ(s.consumer_pending(), 0u);
  EXPECT_EQ(s.available_window(), 32u);
}

void seven_segments_wait_five_ms_the_eighth_goes_at_once() {
  ReliableStream s = ReliableStream::make(0, kForwardStream, false);
  const std::uint64_t at[] = {10, 11, 11, 12, 13, 14, 14};
  // The first arrival at 10 sets the time to 10 + 5 = 15, and later ones do not move it; otherwise
  // steady traffic could put the acknowledgement off again and again.
  for (std::uint32_t i = 0; i < 7; ++i) {
    s.on_data(i, data_seg(100, 1), at[i]);
    EXPECT_EQ(s.ack_due(), 15u) << i;  // an owed time stays
    EXPECT_TRUE(only<output::Ack>(s.on_timer(at[i])).empty()) << i;
  }
  EXPECT_EQ(s.next_deadline(14), 15u);
  // 700 bytes are held, counted as bytes and rounded up to one segment, so the window is 512 − 1 =
  // 511 and not 512 − 7.
  EXPECT_EQ(s.on_timer(15), (std::vector<StreamOutput>{output::Ack{7, {}, 511}}));

  for (std::uint32_t i = 7; i < 14; ++i) s.on_data(i, data_seg(100, 1), 20);
  EXPECT_EQ(s.ack_due(), 25u);
  s.on_data(14, data_seg(100, 1), 21);
  EXPECT_EQ(s.ack_due(), 21u);
  EXPECT_EQ(only<output::Ack>(s.on_timer(21)), (std::vector<output::Ack>{{15, {}, 510}}));  // 1500 bytes held
}

void a_gap_is_acknowledged_at_once_and_filled_in_order() {
  ReliableStream s = ReliableStream::make(0, kForwardStream, false);
  s.on_data(1, data_seg(3, 0xB1), 0);
  EXPECT_EQ(s.rcv_next(), 0u);
  EXPECT_EQ(s.reorder_count(), 1u);
  EXPECT_EQ(s.recv_buffer_bytes(), 0u);
  EXPECT_EQ(s.on_timer(0), (std::vector<StreamOutput>{output::Ack{0, {1}, 512}}));

  // Number 0 releases the held 1 as well, so rcv_next goes from 0 to 2 in one step and the bytes
  // come out in number order.
  s.on_data(0, data_seg(2, 0xB0), 1);
  EXPECT_EQ(s.rcv_next(), 2u);
  EXPECT_EQ(s.reorder_count(), 0u);
  EXPECT_EQ(s.take_received(), (Bytes{0xB0, 0xB0, 0xB1, 0xB1, 0xB1}));
  EXPECT_EQ(s.ack_due(), 6u);  // in order again: may wait
}

void a_repeated_held_segment_keeps_its_first_copy() {
  ReliableStream s = ReliableStream::make(0, kForwardStream, false);
  s.on_data(2, data_seg(1, 'A'), 0);
  s.on_data(2, data_seg(1, 'B'), 0);
  EXPECT_EQ(s.reorder_count(), 1u);
  s.on_data(1, data_seg(1, '1'), 0);
  s.on_data(0, data_seg(1, '0'), 0);
  EXPECT_EQ(s.take_received(), (Bytes{'0', '1', 'A'}));
}

void sixteen_lowest_held_numbers_are_named() {
  ReliableStream s = ReliableStream::make(0, kForwardStream, false);
  // Arrives from 80 down to 2, the even numbers only, so that a list built in order of arrival
  // would name the wrong sixteen.
  for (std::uint32_t i = 40; i > 0; --i) s.on_data(i * 2, data_seg(1, 1), 0);
  const auto acks = only<output::Ack>(s.on_timer(0));
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].ack, 0u);
  Seqs lowest;
  for (std::uint32_t i = 1; i <= 16; ++i) lowest.push_back(i * 2);
  EXPECT_EQ(acks[0].sack, lowest);
  EXPECT_EQ(acks[0].wnd, 512u);  // held segments do not fill the window
}

void unwanted_segments_are_dropped_and_answered_at_once() {
  {
    ReliableStream s = ReliableStream::make(0, kForwardStream, false);
    s.on_data(0, data_seg(1, 'x'), 0);
    s.on_timer(5);
    s.on_data(0, data_seg(1, 'y'), 50);  // old duplicate
    EXPECT_EQ(s.ack_due(), 50u);
    EXPECT_EQ(s.take_received(), (Bytes{'x'}));
    // The window is 511 because x was taken but never reported consumed.
    EXPECT_EQ(s.on_timer(50), (std::vector<StreamOutput>{output::Ack{1, {}, 511}}));
  }
  {
    ReliableStream s = ReliableStream::make(0, kTerminalStream, false);
    s.on_data(32, data_seg(1, 1), 7);  // beyond the window of 32
    EXPECT_EQ(s.reorder_count(), 0u);
    EXPECT_EQ(s.ack_due(), 7u);
    s.on_data(31, data_seg(1, 1), 8);  // the window's last segment is held
    EXPECT_EQ(s.reorder_count(), 1u);
  }
  {
    ReliableStream s = ReliableStream::make(0, kForwardStream, false);
    s.on_data(0, close_seg("bye"), 0);
    s.on_timer(0);
    s.on_data(1, data_seg(1, 1), 9);  // after the peer's close
    EXPECT_EQ(s.reorder_count(), 0u);
    EXPECT_EQ(s.ack_due(), 9u);
  }
  {
    ReliableStream s = ReliableStream::make(0, kForwardStream, false);
    s.on_data(3, close_seg("bye"), 0);
    s.on_timer(0);
    s.on_data(5, data_seg(1, 1), 4);  // above a held close
    EXPECT_EQ(s.reorder_count(), 1u);
    EXPECT_EQ(s.ack_due(), 4u);
    s.on_timer(4);
    s.on_data(3, close_seg("again"), 6);  // the close itself again: the first copy stays
    s.on_data(2, data_seg(1, 1), 6);
    EXPECT_EQ(s.reorder_count(), 2u);
    // These two fill the gap below 3, which lets the held close take effect with the reason of its
    // first copy; 5 lies above it and was never stored.
    s.on_data(1, data_seg(1, 1), 6);
    s.on_data(0, data_seg(1, 1), 6);
    EXPECT_EQ(s.close_received(), "bye");
  }
  {
    // Held before the close arrived, numbered after it: never delivered.
    ReliableStream s = ReliableStream::make(0, kForwardStream, false);
    s.on_data(4, data_seg(1, 'z'), 1);
    s.on_data(3, close_seg("end"), 1);
    for (std::uint32_t i = 0; i < 3; ++i) s.on_data(i, data_seg(1, 'a' + i), 1);
    // A close takes a number like a data segment, so 0, 1, 2 and the close at 3 move rcv_next to
    // 4. The held 4 stays in the reorder store, where the count still shows it, but its byte is
    // not delivered.
    EXPECT_EQ(s.rcv_next(), 4u);
    EXPECT_EQ(s.close_received(), "end");
    EXPECT_EQ(s.reorder_count(), 1u);
    EXPECT_EQ(s.take_received(), (Bytes{'a', 'b', 'c'}));
    EXPECT_EQ(s.ack_due(), 1u);
  }
}

void a_terminal_refusal_is_a_close_at_zero() {
  ReliableStream s = ReliableStream::make(0, kTerminalStream, false);
  s.on_data(0, close_seg("denied"), 3);
  EXPECT_EQ(s.close_received(), "denied");
  EXPECT_EQ(s.close_to_send(), "");
  // The stream's own close also takes number 0 in its direction, and the Ack of 1 covers the
  // peer's close.
  EXPECT_EQ(s.on_timer(3), (std::vector<StreamOutput>{output::Close{0, ""}, output::Ack{1, {}, 32}}));
}

void the_peer_close_is_answered_after_all_queued_data() {
  ReliableStream s = sender(kForwardStream, 3000);
  s.on_data(0, close_seg("bye"), 0);
  EXPECT_EQ(s.close_received(), "bye");
  EXPECT_EQ(s.close_to_send(), "");
  EXPECT_EQ(s.offer(bytes_of(1, 1)), 0u);
  const auto outs = s.on_timer(0);
  // Three data segments, 0 to 2, then the close as 3, and the Ack last.
  ASSERT_EQ(outs.size(), 5u);
  EXPECT_EQ(std::get<output::Data>(outs[0]).data.size(), kFull);
  EXPECT_EQ(std::get<output::Data>(outs[1]).data.size(), kFull);
  EXPECT_EQ(std::get<output::Data>(outs[2]), (output::Data{2, bytes_of(3000 - 2 * kFull, 0x5A)}));
  EXPECT_EQ(outs[3], (StreamOutput{output::Close{3, ""}}));
  EXPECT_EQ(outs[4], (StreamOutput{output::Ack{1, {}, 512}}));
  EXPECT_TRUE(s.close_sent());
  EXPECT_FALSE(s.finished());

  // 4 covers the data and the close at 3. Only now is the stream finished: the peer's close has
  // arrived and its own is acknowledged.
  s.on_ack(4, {}, 512, 20);
  EXPECT_TRUE(s.finished());
  // Finished: no keep-alive and nothing to wake for, until the peer repeats its close.
  EXPECT_TRUE(s.on_timer(5000).empty());
  EXPECT_EQ(s.next_deadline(5000), std::nullopt);
  // A repeated close may mean that our Ack got lost, so even a finished stream has to answer, or
  // the peer would keep resending.
  s.on_data(0, close_seg("bye"), 6000);
  EXPECT_EQ(s.next_deadline(6000), 6000u);
  EXPECT_EQ(s.on_timer(6000), (std::vector<StreamOutput>{output::Ack{1, {}, 512}}));
}

void the_first_close_reason_wins() {
  ReliableStream s = sender(kTerminalStream, 10);
  s.queue_close("mine");
  s.queue_close("later");
  s.on_data(0, close_seg("theirs"), 0);
  EXPECT_EQ(s.close_to_send(), "mine");
  EXPECT_EQ(only<output::Close>(s.on_timer(0)), (std::vector<output::Close>{{1, "mine"}}));
  s.queue_close("after");
  EXPECT_EQ(s.close_to_send(), "mine");
}

void congestion_control_starts_with_32_segments() {
  ReliableStream s = sender(kForwardStream, 1'000'000);
  EXPECT_EQ(data_seqs(s.on_timer(0)), range(0, 32));
  EXPECT_TRUE(s.on_timer(1).empty());
  EXPECT_EQ(s.next_deadline(1), 300u);
  s.on_ack(32, {}, 512, 20);
  // Each newly acknowledged segment adds one in slow start: 32 + 32 = 64.
  EXPECT_EQ(s.cwnd(), 64u);
  EXPECT_EQ(data_seqs(s.on_timer(20)), range(32, 96));

  // Sacked segments leave room in the congestion window: 0 marked, the
  // window cut to 32, and 24 not sacked leave room for 8 new ones.
  ReliableStream t = sender(kForwardStream, 1'000'000);
  t.on_timer(0);
  t.on_ack(0, range(1, 9), 512, 20);
  // The 8 sacked first raise it to 40; the loss halves that to 20, and the floor of 32 lifts it
  // again.
  EXPECT_EQ(t.cwnd(), 32u);
  // 0 is marked but not resent here. With an srtt of 20 it has to be out for 20 + 5 = 25 ms, and
  // it went at 0.
  EXPECT_EQ(data_seqs(t.on_timer(20)), range(32, 40));
}

void the_window_bounds_what_is_in_flight_sacked_or_not() {
  ReliableStream s = sender(kForwardStream, 1'048'576);
  std::uint64_t now = 0;
  // The rounds send 32, 64, 128 and 256 segments, 480 in all, and each Ack doubles the congestion
  // window, up to 512.
  for (int round = 0; round < 4; ++round) {
    s.on_timer(now);
    now += 20;
    s.on_ack(s.snd_nxt(), {}, 512, now);
  }
  EXPECT_EQ(s.cwnd(), 512u);  // slow start stops at the window
  s.offer(bytes_of(1'048'576, 1));
  const std::uint32_t base = s.snd_una();
  EXPECT_EQ(data_seqs(s.on_timer(now)), range(base, base + 512));
  // 176 sacked: base is marked once and the window cut once (to 358); the
  // 336 not sacked are below it, but 512 are out.
  for (std::uint32_t k = 0; k < 11; ++k) s.on_ack(base, range(base + 1 + 16 * k, base + 17 + 16 * k), 512, now + 20);
  // The cut is to seven tenths and not to half: 512 × 7 / 10 = 358 in whole numbers.
  EXPECT_EQ(s.cwnd(), 358u);
  EXPECT_EQ(s.in_flight_count(), 512u);
  // Under 358 alone, 358 − 336 = 22 new segments could go; the sacked ones still take up their
  // place in the window of 512. base waits as well, being out for 20 ms of the 25 it needs.
  EXPECT_TRUE(data_seqs(s.on_timer(now + 20)).empty());
}

void without_congestion_control_32_are_the_most_in_flight() {
  // The second set has a window of 512, which shows that the limit of 32 comes from the missing
  // congestion control and not from the window.
  for (const StreamParams& params : {kTerminalStream, StreamParams{512, 1'048'576, false}}) {
    ReliableStream s = ReliableStream::make(0, params, false);
    const Bytes plenty = bytes_of(100'000, 1);
    std::uint64_t now = 0;
    for (int round = 0; round < 20; ++round) {
      s.offer(plenty);
      s.on_timer(now);
      ASSERT_EQ(s.in_flight_count(), 32u) << params.window << " round " << round;
      now += 20;
      // Half of them, and a large window: 32 in flight still binds.
      s.on_ack(s.snd_una() + 16, {}, 100'000, now);
    }
  }
}

void three_sacks_mark_for_an_early_resend_and_cut_once_per_recover_point() {
  ReliableStream s = sender(kForwardStream, 1'000'000);
  s.on_timer(0);
  s.on_ack(32, {}, 512, 20);
  EXPECT_EQ(s.srtt(), 20u);
  EXPECT_EQ(data_seqs(s.on_timer(20)), range(32, 96));

  const Seqs two = {34, 35};
  s.on_ack(33, two, 512, 40);  // 33 is missing; two above it mark nothing yet
  EXPECT_FALSE(s.in_flight_entry(33)->marked);
  EXPECT_EQ(s.cwnd(), 67u);
  const Seqs third = {36};
  s.on_ack(33, third, 512, 40);
  ASSERT_NE(s.in_flight_entry(33), nullptr);
  EXPECT_TRUE(s.in_flight_entry(33)->marked);
  EXPECT_EQ(s.cwnd(), 34u);  // 64 + 4 in slow start, halved
  EXPECT_EQ(s.ssthresh(), 34u);
  // recover is the next number to be sent at the time of the cut. A loss below it belongs to the
  // same round and must not cut the window again.
  EXPECT_EQ(s.recover(), 96u);
  const std::uint64_t rto = s.rto();
  // Out for srtt + max(srtt / 4, 4) = 25 ms since its send at 20.
  EXPECT_EQ(s.next_deadline(40), 45u);
  EXPECT_TRUE(data_seqs(s.on_timer(44)).empty());
  EXPECT_EQ(data_seqs(s.on_timer(45)), (Seqs{33}));
  EXPECT_EQ(s.rto(), rto);  // no doubling
  EXPECT_EQ(s.in_flight_entry(33)->rto, rto);
  // The resend starts a fresh timeout from 45 with the rto unchanged, and clears the mark, so that
  // newer sacks can mark the segment again.
  EXPECT_EQ(s.in_flight_entry(33)->deadline, 45 + rto);
  EXPECT_EQ(s.in_flight_entry(33)->transmissions, 2u);
  EXPECT_FALSE(s.in_flight_entry(33)->marked);

  const Seqs sack2 = {38, 39, 40};
  s.on_ack(33, sack2, 512, 50);  // marks 37 (and 33 again): below recover, no second cut
  EXPECT_TRUE(s.in_flight_entry(37)->marked);
  EXPECT_EQ(s.cwnd(), 34u);
  EXPECT_EQ(s.ssthresh(), 34u);
  EXPECT_EQ(s.recover(), 96u);

  // 33 to 95 are 63 segments, of which 34 to 36 and 38 to 40 had been counted when sacked: 57 are
  // new.
  s.on_ack(96, {}, 512, 60);
  EXPECT_EQ(s.cwnd(), 35u);  // 57 newly acknowledged in avoidance: one step
  EXPECT_EQ(data_seqs(s.on_timer(60)), range(96, 131));
  const Seqs sack3 = {98, 99, 100};
  s.on_ack(97, sack3, 512, 80);  // a new loss at or above recover: cut again
  EXPECT_EQ(s.cwnd(), 32u);     // 35 × 7 / 10, raised to the floor
  EXPECT_EQ(s.ssthresh(), 32u);
  EXPECT_EQ(s.recover(), 131u);
}

// Slow start up to 200, a fast-retransmit cut to 100 (now in avoidance),
// then everything acknowledged and 100 new segments out.
ReliableStream in_avoidance_at_100() {
  ReliableStream s = sender(kForwardStream, 1'048'576);
  // Sends 0 to 31; the Acks then double the window twice, so 32 to 95 go at 20 and 96 to 223 at
  // 40.
  s.on_timer(0);
  s.on_ack(32, {}, 512, 20);
  s.on_timer(20);
  s.on_ack(96, {}, 512, 40);
  s.on_timer(40);
  const Seqs sack = {166, 167, 168};
  // Acknowledges 96 to 164, 69 segments, and sacks 3 more: 128 + 72 = 200. The loss of 165 then
  // halves it to 100.
  s.on_ack(165, sack, 512, 60);
  EXPECT_EQ(s.cwnd(), 100u);
  EXPECT_EQ(s.ssthresh(), 100u);
  // New here are 165 and 169 to 223, 56 segments, too few for a step at a window of 100.
  s.on_ack(224, {}, 512, 80);
  EXPECT_EQ(s.cwnd(), 100u);
  EXPECT_EQ(data_seqs(s.on_timer(80)), range(224, 324));
  return s;
}

void a_timeout_in_avoidance_cuts_to_seven_tenths() {
  ReliableStream s = in_avoidance_at_100();
  const std::uint64_t rto = s.rto();
  const std::uint64_t due = 80 + rto;
  EXPECT_TRUE(data_seqs(s.on_timer(due - 1)).empty());
  // All 100 go again at once although the window drops to 32: it holds back new segments, not
  // those that timed out. Together they count as one loss, with one cut and one doubling of rto.
  EXPECT_EQ(data_seqs(s.on_timer(due)), range(224, 324));
  EXPECT_EQ(s.ssthresh(), 70u);
  EXPECT_EQ(s.cwnd(), 32u);
  EXPECT_EQ(s.recover(), 324u);
  EXPECT_EQ(s.rto(), 2 * rto);
  // The same loss timing out again cuts nothing (it is below recover).
  EXPECT_EQ(data_seqs(s.on_timer(due + 2 * rto)), range(224, 324));
  EXPECT_EQ(s.ssthresh(), 70u);
  EXPECT_EQ(s.cwnd(), 32u);
  EXPECT_EQ(s.rto(), 4 * rto);
}

void a_timeout_in_slow_start_cuts_to_the_floor() {
  ReliableStream s = sender(kForwardStream, 1'000'000);
  s.on_timer(0);
  s.on_ack(8, {}, 512, 20);
  EXPECT_EQ(s.cwnd(), 40u);
  // 8 to 31 time out; the cut window still lets 8 new ones go.
  EXPECT_EQ(data_seqs(s.on_timer(300)), range(8, 40));
  EXPECT_EQ(s.ssthresh(), 32u);  // 40 / 2 raised to the floor
  EXPECT_EQ(s.cwnd(), 32u);
  // Taken before the 8 new segments go out, so it is 32 and not 40.
  EXPECT_EQ(s.recover(), 32u);
  // Without congestion control a timeout leaves the windows alone.
  ReliableStream t = sender(kTerminalStream, 60'000);
  t.on_timer(0);
  t.on_timer(300);
  EXPECT_EQ(t.cwnd(), 32u);
  EXPECT_EQ(t.ssthresh(), 32u);
  EXPECT_EQ(t.recover(), 0u);
}

void round_trip_samples() {
  {  // A first sample of 0.
    ReliableStream s = sender(kForwardStream, 10);
    s.on_timer(5);
    s.on_ack(1, {}, 512, 5);
    // An srtt of 0 means that there is no sample yet, as the last block shows, so a sample of 0 is
    // kept as 1. The rto, 1 + 4 × 0, is raised to 60.
    EXPECT_EQ(s.srtt(), 1u);
    EXPECT_EQ(s.rttvar(), 0u);
    EXPECT_EQ(s.rto(), 60u);
  }
  {  // 100 then 60; then a huge one is held to 3000.
    ReliableStream s = sender(kForwardStream, 3 * kFull);
    s.on_timer(0);
    s.on_ack(1, {}, 512, 100);
    EXPECT_EQ(s.srtt(), 100u);
    EXPECT_EQ(s.rttvar(), 50u);
    EXPECT_EQ(s.rto(), 300u);
    const Seqs sack = {2};
    s.on_ack(1, sack, 512, 160);
    EXPECT_EQ(s.rttvar(), 52u);  // (3 × 50 + |100 − 160|) / 4, with the old srtt
    EXPECT_EQ(s.srtt(), 107u);   // (7 × 100 + 160) / 8
    EXPECT_EQ(s.rto(), 107u + 4 * 52);
    ReliableStream h = sender(kForwardStream, 10);
    h.on_timer(0);
    h.on_ack(1, {}, 512, 5000);
    EXPECT_EQ(h.rto(), 3000u);
  }
  {  // Only segments sent once and not sacked before give samples; the last one taken counts.
    ReliableStream s = ReliableStream::make(0, kForwardStream, false);
    for (std::uint64_t t : {0, 10, 20}) {
      s.offer(bytes_of(1, 1));
      s.on_timer(t);
    }
    const Seqs sack = {2, 1};
    // The list is taken in the order given, so 1, sent at 10, comes last. Only the last sample of
    // an Ack counts, hence srtt is 30 and not a mix of both.
    s.on_ack(0, sack, 512, 40);  // samples 20, then 30
    EXPECT_EQ(s.srtt(), 30u);
    s.on_ack(3, {}, 512, 1000);  // 1 and 2 were sacked: only 0 gives a sample, 1000
    EXPECT_EQ(s.srtt(), (7 * 30 + 1000) / 8u);

    ReliableStream r = sender(kForwardStream, 10);
    r.on_timer(0);
    r.on_timer(300);  // resent
    r.on_ack(1, {}, 512, 310);
    // An Ack for a segment sent twice does not tell which copy it answers, so it gives no sample,
    // and the doubled rto of 600 stays.
    EXPECT_EQ(r.srtt(), 0u);
    EXPECT_EQ(r.rto(), 600u);
  }
}

void an_ack_beyond_what_was_sent_acknowledges_everything() {
  ReliableStream s = sender(kForwardStream, 5 * kFull);
  s.on_timer(0);
  ASSERT_EQ(s.in_flight_count(), 5u);
  const Seqs sack = {7, 4000};  // unknown numbers are ignored
  // 1000 is cut down to the next number to send, which is 5. If it were taken as it stands,
  // snd_una would pass numbers that were never sent.
  s.on_ack(1000, sack, 512, 10);
  EXPECT_EQ(s.in_flight_count(), 0u);
  EXPECT_EQ(s.snd_una(), 5u);
  EXPECT_EQ(s.send_limit(), 5u + 512);
}

void a_sack_counts_each_held_number_once() {
  ReliableStream s = sender(kForwardStream, 10 * kFull);
  s.on_timer(0);
  // 5 three times and 1, which the cumulative part already covers.
  const Seqs sack = {5, 5, 5, 1};
  s.on_ack(2, sack, 512, 10);
  EXPECT_TRUE(s.in_flight_entry(5)->sacked);
  EXPECT_FALSE(s.in_flight_entry(2)->marked);  // one sacked number above, not three
  EXPECT_EQ(s.cwnd(), 35u);                    // 0, 1 and 5 newly acknowledged
  // 5 is sacked but still counts as in flight until the cumulative part passes it: 10 − 2 = 8.
  EXPECT_EQ(s.in_flight_count(), 8u);
}

void the_send_limit_follows_the_peer_window() {
  ReliableStream s = sender(kForwardStream, 100 * kFull);
  s.on_ack(0, {}, 5, 0);  // equal to snd_una: still a window update
  EXPECT_EQ(s.send_limit(), 5u);
  EXPECT_EQ(data_seqs(s.on_timer(0)), range(0, 5));
  EXPECT_EQ(s.next_deadline(0), 300u);  // data queued, but no window
  // The limit is a segment number, ack plus window: 3 + 2 is 5 again, so nothing new may go though
  // three segments were acknowledged.
  s.on_ack(3, {}, 2, 10);
  EXPECT_EQ(s.send_limit(), 5u);
  s.on_ack(3, {}, 10, 11);
  EXPECT_EQ(s.send_limit(), 13u);
  EXPECT_EQ(s.next_deadline(11), 11u);  // a window opened: send now
  s.on_ack(2, {}, 100, 12);  // older: changes nothing
  EXPECT_EQ(s.send_limit(), 13u);
  EXPECT_EQ(s.snd_una(), 3u);
  s.on_ack(3, {}, 100'000, 13);  // our own window bounds the peer's
  EXPECT_EQ(s.send_limit(), 3u + 512);
}

void offers_take_what_the_send_buffer_holds() {
  ReliableStream s = ReliableStream::make(0, kTerminalStream, false);
  EXPECT_EQ(s.offer(bytes_of(70'000, 1)), 65'536u);
  EXPECT_EQ(s.offer(bytes_of(1, 1)), 0u);
  EXPECT_EQ(s.offer({}), 0u);
  // Only queued bytes count against the buffer, so what is in flight makes room for exactly as
  // much again.
  s.on_timer(0);  // 32 segments leave the queue
  EXPECT_EQ(s.send_queue_bytes(), 65'536 - 32 * kFull);
  EXPECT_EQ(s.offer(bytes_of(50'000, 1)), 32 * kFull);

  ReliableStream c = ReliableStream::make(0, kTerminalStream, false);
  EXPECT_EQ(c.offer(bytes_of(100, 1)), 100u);
  c.queue_close("");
  EXPECT_EQ(c.offer(bytes_of(100, 1)), 0u);
  EXPECT_EQ(c.send_queue_bytes(), 100u);
}

void acknowledging_at_once_confirms_the_channel() {
  // true makes an Ack due at the moment of creation, here 7; without it the idle stream is silent
  // until the first keep-alive at 7 + 1000.
  ReliableStream accepted = ReliableStream::make(7, kForwardStream, true);
  EXPECT_EQ(accepted.next_deadline(7), 7u);
  EXPECT_EQ(accepted.on_timer(7), (std::vector<StreamOutput>{output::Ack{0, {}, 512}}));
  ReliableStream opened = ReliableStream::make(7, kTerminalStream, false);
  EXPECT_TRUE(opened.on_timer(7).empty());
  EXPECT_EQ(opened.next_deadline(7), 1007u);
  EXPECT_TRUE(opened.on_timer(1006).empty());
  // A keep-alive every second repeats the window.
  EXPECT_EQ(opened.on_timer(1007), (std::vector<StreamOutput>{output::Ack{0, {}, 32}}));
  EXPECT_EQ(opened.next_deadline(1500), 2007u);
}

void the_next_deadline_is_never_in_the_past() {
  ReliableStream s = sender(kForwardStream, 10);
  s.on_timer(0);
  EXPECT_EQ(s.next_deadline(0), 300u);
  // The resend was due at 300, but a caller that asks late gets its own time back, so the wait it
  // computes is not negative.
  EXPECT_EQ(s.next_deadline(450), 450u);
}

void a_lost_stream_is_silent() {
  ReliableStream s = sender(kForwardStream, 10);
  std::uint64_t now = 0;
  s.on_timer(now);
  while (!s.lost()) {
    // Jumps from deadline to deadline. With a segment out and unanswered there is a next deadline
    // until the stream is lost, which the dereference relies on.
    now = *s.next_deadline(now);
    s.on_timer(now);
  }
  s.on_data(0, data_seg(1, 1), now);
  s.on_data(0, close_seg("x"), now);
  s.on_ack(1, {}, 512, now);
  EXPECT_EQ(s.in_flight_count(), 1u);
  EXPECT_EQ(s.ack_due(), std::nullopt);
  EXPECT_EQ(s.rcv_next(), 0u);
  EXPECT_TRUE(s.on_timer(now + 10'000).empty());
  EXPECT_EQ(s.next_deadline(now), std::nullopt);
  EXPECT_EQ(s.offer(bytes_of(1, 1)), 0u);
}

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class SingleStream : public ::testing::TestWithParam<StreamCase> {};

TEST_P(SingleStream, Behaves) { GetParam().run(); }

// A case runs only if it is listed here. Names become part of the test names, so they must be
// unique and hold just letters, digits or underscores.
const StreamCase kStreamCases[] = {
    {"ZeroWindowDropsTheNextExpectedSegment", zero_window_drops_the_next_expected_segment},
    {"ConsumedBytesReopenTheWindow", consumed_bytes_reopen_the_window},
    {"SevenSegmentsWaitFiveMsTheEighthGoesAtOnce", seven_segments_wait_five_ms_the_eighth_goes_at_once},
    {"AGapIsAcknowledgedAtOnceAndFilledInOrder", a_gap_is_acknowledged_at_once_and_filled_in_order},
    {"ARepeatedHeldSegmentKeepsItsFirstCopy", a_repeated_held_segment_keeps_its_first_copy},
    {"SixteenLowestHeldNumbersAreNamed", sixteen_lowest_held_numbers_are_named},
    {"UnwantedSegmentsAreDroppedAndAnsweredAtOnce", unwanted_segments_are_dropped_and_answered_at_once},
    {"ATerminalRefusalIsACloseAtZero", a_terminal_refusal_is_a_close_at_zero},
    {"ThePeerCloseIsAnsweredAfterAllQueuedData", the_peer_close_is_answered_after_all_queued_data},
    {"TheFirstCloseReasonWins", the_first_close_reason_wins},
    {"CongestionControlStartsWith32Segments", congestion_control_starts_with_32_segments},
    {"TheWindowBoundsWhatIsInFlightSackedOrNot", the_window_bounds_what_is_in_flight_sacked_or_not},
    {"WithoutCongestionControl32AreTheMostInFlight", without_congestion_control_32_are_the_most_in_flight},
    {"ThreeSacksMarkForAnEarlyResendAndCutOncePerRecoverPoint",
     three_sacks_mark_for_an_early_resend_and_cut_once_per_recover_point},
    {"ATimeoutInAvoidanceCutsToSevenTenths", a_timeout_in_avoidance_cuts_to_seven_tenths},
    {"ATimeoutInSlowStartCutsToTheFloor", a_timeout_in_slow_start_cuts_to_the_floor},
    {"RoundTripSamples", round_trip_samples},
    {"AnAckBeyondWhatWasSentAcknowledgesEverything", an_ack_beyond_what_was_sent_acknowledges_everything},
    {"ASackCountsEachHeldNumberOnce", a_sack_counts_each_held_number_once},
    {"TheSendLimitFollowsThePeerWindow", the_send_limit_follows_the_peer_window},
    {"OffersTakeWhatTheSendBufferHolds", offers_take_what_the_send_buffer_holds},
    {"AcknowledgingAtOnceConfirmsTheChannel", acknowledging_at_once_confirms_the_channel},
    {"TheNextDeadlineIsNeverInThePast", the_next_deadline_is_never_in_the_past},
    {"ALostStreamIsSilent", a_lost_stream_is_silent},
};

INSTANTIATE_TEST_SUITE_P(ReliableStream, SingleStream, ::testing::ValuesIn(kStreamCases),
                         [](const ::testing::TestParamInfo<StreamCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- a dead path

TEST(ReliableStreamDeadPath, ResendsWithADoublingTimeoutThenGivesUp) {
  for (const StreamParams& params : {kForwardStream, kTerminalStream}) {
    SCOPED_TRACE(params.window);
    ReliableStream s = sender(params, 10);
    std::vector<std::uint64_t> sends;
    std::uint64_t now = 0;
    for (;;) {
      // Keep-alives can wake the loop too; only times at which data went are noted.
      if (!data_seqs(s.on_timer(now)).empty()) sends.push_back(now);
      const auto next = s.next_deadline(now);
      if (!next || *next >= 28'499) break;
      now = *next;
    }
    // The waits are 300, 600, 1200 and 2400, then 3000 each, the cap on rto. The twelfth send at
    // 25,500 times out at 28,500, and there the stream gives up instead of sending again.
    const std::vector<std::uint64_t> expected = {0,    300,   900,   2100,  4500,  7500,
                                                 10500, 13500, 16500, 19500, 22500, 25500};
    EXPECT_EQ(sends, expected);
    s.on_timer(28'499);
    EXPECT_FALSE(s.lost());
    EXPECT_EQ(s.next_deadline(28'499), 28'500u);
    EXPECT_TRUE(s.on_timer(28'500).empty());
    EXPECT_TRUE(s.lost());
    EXPECT_EQ(s.next_deadline(28'500), std::nullopt);
  }
}

// ---------------------------------------------------------------- two streams over a bad link

struct SoakCase {
  const char* name;
  StreamParams params;
  testing::LinkShape link;
  std::uint64_t seed;
  bool slow_consumer;
};

void PrintTo(const SoakCase& c, std::ostream* os) { *os << c.name; }

class TwoStreamSoak : public ::testing::TestWithParam<SoakCase> {};

TEST_P(TwoStreamSoak, DeliversEveryByteBothWaysAndFinishes) {
  const SoakCase& c = GetParam();
  constexpr std::size_t kBytes = 20 * 1024 * 1024;
  // Each direction of each case has its own seed, such as 71 and 72 for case seed 10, so bytes
  // that ended up in the wrong stream would not match.
  const Bytes a_sends = testing::random_bytes(kBytes, c.seed * 7 + 1);
  const Bytes b_sends = testing::random_bytes(kBytes, c.seed * 7 + 2);
  testing::PairOptions options;
  options.params = c.params;
  options.link = c.link;
  options.seed = c.seed;
  options.max_chunk = 20'000;
  options.slow_consumer = c.slow_consumer;
  testing::StreamPair pair(a_sends, b_sends, options);

  EXPECT_TRUE(pair.run()) << "stopped at " << pair.now() << " ms";
  for (const testing::PairEnd* end : {&pair.a(), &pair.b()}) {
    EXPECT_FALSE(end->stream.lost());
    EXPECT_FALSE(end->corrupt);
    EXPECT_EQ(end->received, kBytes);
    EXPECT_TRUE(end->stream.finished());
    EXPECT_LE(end->max_buffered, std::uint64_t{c.params.window} * kStreamSegmentMaxBytes);
    // Less than the window, not equal: the next expected number is delivered and not held, so with
    // a window of 32 at most 31 can wait.
    EXPECT_LT(end->max_reorder, c.params.window);
  }
  EXPECT_EQ(pair.b().stream.close_received(), testing::StreamPair::kDone);
  EXPECT_EQ(pair.a().stream.close_received(), "");

  const std::uint64_t resent = pair.a().retransmissions + pair.b().retransmissions;
  const std::uint64_t sent = pair.a().segments_sent + pair.b().segments_sent;
  // Nothing lost and nothing overtaken: nothing may be sent twice.
  if (c.link.loss == 0 && c.link.min_delay_ms == c.link.max_delay_ms) {
    EXPECT_EQ(resent, 0u);
  }
  RecordProperty("retransmissions", std::to_string(resent));
  RecordProperty("simulated_ms", std::to_string(pair.now()));
  std::printf("%s: %llu of %llu segments resent, %llu of %llu messages lost, %llu repeated, %llu ms simulated\n",
              c.name, static_cast<unsigned long long>(resent), static_cast<unsigned long long>(sent),
              static_cast<unsigned long long>(pair.to_a().dropped + pair.to_b().dropped),
              static_cast<unsigned long long>(pair.to_a().sent + pair.to_b().sent),
              static_cast<unsigned long long>(pair.to_a().duplicated + pair.to_b().duplicated),
              static_cast<unsigned long long>(pair.now()));
}

// The same delay for every message means that none overtakes another. This is the one shape for
// which the test demands no resends.
constexpr testing::LinkShape kSteadyLink{0.0, 0.0, 10, 10};
// Nothing is lost, but delays from 0 to 50 ms let later messages overtake earlier ones, which can
// look like a loss and cause resends.
constexpr testing::LinkShape kCleanLink{0.0, 0.0, 0, 50};
constexpr testing::LinkShape kLossyLink{0.05, 0.02, 0, 50};
constexpr testing::LinkShape kBadLink{0.10, 0.05, 0, 50};

const SoakCase kSoakCases[] = {
    {"ForwardSteadyDelay", kForwardStream, kSteadyLink, 10, false},
    {"ForwardReorderOnly", kForwardStream, kCleanLink, 11, false},
    {"ForwardLossySlowConsumer", kForwardStream, kLossyLink, 12, true},
    {"ForwardTenPercentLoss", kForwardStream, kBadLink, 13, false},
    {"TerminalSteadyDelay", kTerminalStream, kSteadyLink, 20, false},
    {"TerminalReorderOnly", kTerminalStream, kCleanLink, 21, false},
    {"TerminalLossySlowConsumer", kTerminalStream, kLossyLink, 22, true},
    {"TerminalTenPercentLoss", kTerminalStream, kBadLink, 23, false},
};

INSTANTIATE_TEST_SUITE_P(ReliableStream, TwoStreamSoak, ::testing::ValuesIn(kSoakCases),
                         [](const ::testing::TestParamInfo<SoakCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrune::core::forward
