#include "kestrune-core/connection/inbox.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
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
    EXPECT_TRUE(inbox->push(payload(1)));
    EXPECT_TRUE(inbox->push(payload(2)));
  }).join();
  ctx.restart();
  ctx.poll();
  ASSERT_TRUE(a.done && b.done);
  EXPECT_EQ(a.value, payload(1));  // the first to wait, the first payload
  EXPECT_EQ(b.value, payload(2));
  EXPECT_FALSE(c.done);
  inbox->close();
  EXPECT_FALSE(inbox->push(payload(3)));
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
        EXPECT_TRUE(inbox->push(payload(7)));
        s1.emit(asio::cancellation_type::terminal);
      } else {
        s1.emit(asio::cancellation_type::terminal);
        EXPECT_TRUE(inbox->push(payload(7)));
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
    EXPECT_FALSE(writer->push(payload(1)));  // no reader: dropped
  }
  {
    auto inbox = Inbox::make();
    InboxReader reader(inbox);
    {
      InboxWriter writer(inbox);
      EXPECT_TRUE(writer.push(payload(1)));
    }
    EXPECT_TRUE(inbox->closed());
    EXPECT_EQ(reader.try_pop(), payload(1));  // what was queued still comes out
    EXPECT_FALSE(reader.try_pop().has_value());
  }
}

}  // namespace
}  // namespace kestrune::core::connection
