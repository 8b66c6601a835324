#include "kestrune-core/connection/inbox.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kestrune::core::connection {
namespace {

namespace asio = boost::asio;

Bytes payload(std::uint8_t b) { return Bytes(3, b); }

// What one reader ended with.
struct ReadEnd {
  bool done = false;
  bool aborted = false;
  std::optional<Bytes> value;
};

// A reader on `ctx` whose wait can be cancelled through `signal`.
void start_reader(asio::io_context& ctx, const std::shared_ptr<Inbox>& inbox, ReadEnd& end,
                  asio::cancellation_signal& signal) {
  asio::co_spawn(
      ctx, [inbox]() -> asio::awaitable<std::optional<Bytes>> { co_return co_await inbox->pop(); },
      asio::bind_cancellation_slot(signal.slot(), [&end](std::exception_ptr e, std::optional<Bytes> v) {
        end.done = true;
        if (e) {
          try {
            std::rethrow_exception(e);
          } catch (const boost::system::system_error& se) {
            end.aborted = se.code() == asio::error::operation_aborted;
          }
          return;
        }
        end.value = std::move(v);
      }));
}

TEST(Inbox, WaitingReadersTakePayloadsInOrderThenSeeTheEnd) {
  asio::io_context ctx;
  auto inbox = Inbox::make();
  ReadEnd a, b, c;
  asio::cancellation_signal sa, sb, sc;
  start_reader(ctx, inbox, a, sa);
  start_reader(ctx, inbox, b, sb);
  start_reader(ctx, inbox, c, sc);
  ctx.poll();
  ASSERT_FALSE(a.done || b.done || c.done);
  // Pushed from another thread, as the receive loop does.
  std::thread([&] {
    EXPECT_EQ(inbox->push(payload(1)), Pushed::queued);
    EXPECT_EQ(inbox->push(payload(2)), Pushed::queued);
  }).join();
  ctx.restart();
  ctx.poll();
  ASSERT_TRUE(a.done && b.done);
  EXPECT_EQ(a.value, payload(1));  // the first to wait, the first payload
  EXPECT_EQ(b.value, payload(2));
  EXPECT_FALSE(c.done);
  inbox->close();
  EXPECT_EQ(inbox->push(payload(3)), Pushed::closed);
  ctx.restart();
  ctx.poll();
  ASSERT_TRUE(c.done);
  EXPECT_FALSE(c.aborted);
  EXPECT_FALSE(c.value.has_value());
}

// A reader cancelled before or after its wake-up: either way the payload
// goes to the next reader, never with the cancelled one.
TEST(Inbox, ACancelledReaderLosesNoPayload) {
  struct Case {
    std::string name;
    bool cancel_after_push;  // the wake-up has already landed
  };
  for (const Case& tc : std::vector<Case>{{"cancelled while waiting", false}, {"cancelled once woken", true}}) {
    SCOPED_TRACE(tc.name);
    asio::io_context ctx;
    auto inbox = Inbox::make();
    ReadEnd first, second;
    asio::cancellation_signal s1, s2;
    start_reader(ctx, inbox, first, s1);
    start_reader(ctx, inbox, second, s2);
    ctx.poll();
    ASSERT_FALSE(first.done || second.done);
    // On the readers' own thread, as a deadline race cancels its loser.
    asio::post(ctx, [&] {
      if (tc.cancel_after_push) {
        EXPECT_EQ(inbox->push(payload(7)), Pushed::queued);
        s1.emit(asio::cancellation_type::terminal);
      } else {
        s1.emit(asio::cancellation_type::terminal);
        EXPECT_EQ(inbox->push(payload(7)), Pushed::queued);
      }
    });
    ctx.restart();
    ctx.poll();
    ASSERT_TRUE(first.done && second.done);
    EXPECT_TRUE(first.aborted);
    EXPECT_EQ(second.value, payload(7));
    EXPECT_FALSE(inbox->try_pop().has_value());
  }
}

TEST(Inbox, EitherEndGoingClosesIt) {
  {
    auto inbox = Inbox::make();
    auto writer = std::make_shared<InboxWriter>(inbox);
    {
      InboxReader reader(inbox);
    }
    EXPECT_EQ(writer->push(payload(1)), Pushed::closed);  // no reader: dropped
  }
  {
    auto inbox = Inbox::make();
    InboxReader reader(inbox);
    {
      InboxWriter writer(inbox);
      EXPECT_EQ(writer.push(payload(1)), Pushed::queued);
    }
    EXPECT_TRUE(inbox->closed());
    EXPECT_EQ(reader.try_pop(), payload(1));  // what was queued still comes out
    EXPECT_FALSE(reader.try_pop().has_value());
  }
}

// The count bound: the payloads before it come out in order, later ones are
// dropped and counted, and a taken payload makes room again.
TEST(Inbox, PastItsCountBoundNewPayloadsAreDroppedAndCounted) {
  auto inbox = Inbox::make();
  const std::size_t bound = kInboxBound.payloads;
  for (std::size_t i = 0; i < bound + 10; ++i) {
    Bytes p(8, 0);
    p[0] = static_cast<std::uint8_t>(i & 0xff);
    p[1] = static_cast<std::uint8_t>(i >> 8);
    EXPECT_EQ(inbox->push(std::move(p)), i < bound ? Pushed::queued : Pushed::full);
  }
  EXPECT_EQ(inbox->queued(), bound);
  EXPECT_EQ(inbox->dropped(), 10u);
  auto first = inbox->try_pop();
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)[0], 0);
  EXPECT_EQ(inbox->push(Bytes(8, 0xee)), Pushed::queued);
  EXPECT_EQ(inbox->push(Bytes(8, 0xee)), Pushed::full);
  for (std::size_t i = 1; i < bound; ++i) {
    auto p = inbox->try_pop();
    ASSERT_TRUE(p);
    ASSERT_EQ((*p)[0] | ((*p)[1] << 8), static_cast<int>(i & 0xffff));
  }
  EXPECT_EQ(inbox->try_pop(), Bytes(8, 0xee));
  EXPECT_FALSE(inbox->try_pop().has_value());
  EXPECT_EQ(inbox->dropped(), 11u);
}

// The byte bound comes first for large payloads; a payload that does not fit
// is dropped even when a smaller one still would.
TEST(Inbox, PastItsByteBoundNewPayloadsAreDropped) {
  auto inbox = Inbox::make();
  constexpr std::size_t kSize = 60000;
  const std::size_t fit = kInboxBound.bytes / kSize;
  for (std::size_t i = 0; i < fit; ++i) ASSERT_EQ(inbox->push(Bytes(kSize, 1)), Pushed::queued);
  EXPECT_EQ(inbox->push(Bytes(kSize, 2)), Pushed::full);
  const std::size_t room = kInboxBound.bytes - fit * kSize;
  EXPECT_EQ(inbox->push(Bytes(room, 3)), Pushed::queued);
  EXPECT_EQ(inbox->push(Bytes(1, 4)), Pushed::full);
  EXPECT_EQ(inbox->queued(), fit + 1);
  EXPECT_EQ(inbox->dropped(), 2u);
  ASSERT_TRUE(inbox->try_pop());
  EXPECT_EQ(inbox->push(Bytes(kSize, 5)), Pushed::queued);
}

// Drops are reported at once, then at most once per interval, each report
// with the drops since the one before.
TEST(Inbox, DropsAreReportedAtMostOnceAnInterval) {
  auto inbox = Inbox::make(InboxBound{.payloads = 1, .bytes = 100});
  const platform::MonoTime t0{std::chrono::seconds(50)};
  EXPECT_FALSE(inbox->drop_report(t0).has_value());  // nothing dropped
  ASSERT_EQ(inbox->push(payload(1)), Pushed::queued);
  ASSERT_EQ(inbox->push(payload(2)), Pushed::full);
  EXPECT_EQ(inbox->drop_report(t0), 1u);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(inbox->push(payload(2)), Pushed::full);
  EXPECT_FALSE(inbox->drop_report(t0 + std::chrono::milliseconds(999)).has_value());
  EXPECT_EQ(inbox->drop_report(t0 + kInboxDropReportInterval), 5u);
  EXPECT_FALSE(inbox->drop_report(t0 + std::chrono::seconds(10)).has_value());  // none since
  EXPECT_EQ(inbox->dropped(), 6u);
}

// Inboxes of sessions not yet taken in: each stops at its own smaller bound,
// together they stop at the shared budget, the drops are counted as any
// other, a payload read gives its bytes back, and an inbox that leaves the
// budget (its caller taken in) gets the bound of a session of its own.
TEST(Inbox, InboxesOfOneBudgetShareItAndOneThatLeavesItGetsItsOwnBound) {
  auto budget = std::make_shared<InboxBudget>(10'000);
  const InboxBound each{.payloads = 100, .bytes = 4'000};
  std::vector<std::shared_ptr<Inbox>> inboxes;
  for (int i = 0; i < 4; ++i) inboxes.push_back(Inbox::make(each, budget));
  struct Step {
    std::size_t inbox;
    std::size_t size;
    Pushed want;
    std::size_t used_after;
  };
  const Step steps[] = {
      {0, 3'000, Pushed::queued, 3'000},
      {0, 1'000, Pushed::queued, 4'000},
      {0, 1, Pushed::full, 4'000},  // its own bound
      {1, 4'000, Pushed::queued, 8'000},
      {2, 2'000, Pushed::queued, 10'000},
      {3, 1, Pushed::full, 10'000},  // the budget, though the inbox is empty
      {2, 1, Pushed::full, 10'000},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(::testing::Message() << "inbox " << step.inbox << ", " << step.size << " bytes");
    EXPECT_EQ(inboxes[step.inbox]->push(Bytes(step.size, 1)), step.want);
    EXPECT_EQ(budget->used(), step.used_after);
  }
  EXPECT_EQ(inboxes[0]->dropped(), 1u);
  EXPECT_EQ(inboxes[3]->dropped(), 1u);
  EXPECT_EQ(inboxes[3]->drop_report(platform::MonoTime{}), 1u);

  ASSERT_TRUE(inboxes[1]->try_pop());  // read: its bytes go back
  EXPECT_EQ(budget->used(), 6'000u);
  EXPECT_EQ(inboxes[3]->push(Bytes(4'000, 2)), Pushed::queued);
  EXPECT_EQ(budget->used(), 10'000u);

  // Taken in: what it holds leaves the budget, and its bound is its own.
  inboxes[0]->leave_budget(InboxBound{.payloads = 100, .bytes = 20'000});
  EXPECT_EQ(budget->used(), 6'000u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(inboxes[0]->push(Bytes(4'000, 3)), Pushed::queued) << i;
  EXPECT_EQ(budget->used(), 6'000u);
  EXPECT_EQ(inboxes[0]->push(Bytes(1, 3)), Pushed::full);  // 20'000 held now
  EXPECT_EQ(inboxes[0]->queued(), 6u);
  while (inboxes[0]->try_pop()) {
  }
  EXPECT_EQ(budget->used(), 6'000u);  // its reads owe the budget nothing

  // A gone inbox gives back what it held.
  inboxes.pop_back();
  EXPECT_EQ(budget->used(), 2'000u);
  inboxes.clear();
  EXPECT_EQ(budget->used(), 0u);
}

// A reader parked in an inbox is a frame that owns what its task holds;
// when the reader's execution context goes away unresumed, the frame goes
// with it, even while the inbox lives on (a session's entry keeps it).
TEST(Inbox, AReaderParkedWhenItsContextGoesIsDestroyedWithIt) {
  auto inbox = Inbox::make();
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> watch = held;
  {
    asio::io_context ctx;
    asio::co_spawn(
        ctx,
        [inbox, held = std::move(held)]() -> asio::awaitable<void> {
          auto got = co_await inbox->pop();
          (void)got;
        },
        asio::detached);
    ctx.poll();
    ASSERT_FALSE(watch.expired());  // parked
  }
  EXPECT_TRUE(watch.expired());
  // The inbox still works for readers of another context.
  asio::io_context other;
  ReadEnd end;
  asio::cancellation_signal signal;
  start_reader(other, inbox, end, signal);
  other.poll();
  ASSERT_EQ(inbox->push(payload(9)), Pushed::queued);
  other.poll();
  ASSERT_TRUE(end.done);
  EXPECT_EQ(end.value, payload(9));
}

}  // namespace
}  // namespace kestrune::core::connection
