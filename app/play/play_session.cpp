#include "app/play/play_session.hpp"

#include <sched.h>

#include <chrono>
#include <condition_variable>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "app/kbdhook/imp.hpp"
#include "app/process/media_job.hpp"
#include "kestrune-core/runtime/executor.hpp"
#include "platform/thread.hpp"

namespace kestrune::app::play {

MicSlot::~MicSlot() {
  if (child) process::kill_and_reap(*child);
}

namespace {

namespace runtime = core::runtime;

// Under the sink lock: the press or release recorded in the held sets.
void record_held(InputSink& sink, const wire::InputEvent& event) {
  if (const auto* key = std::get_if<wire::Key>(&event)) {
    if (key->down) {
      sink.held_keys.insert(key->code);
    } else {
      sink.held_keys.erase(key->code);
    }
  } else if (const auto* button = std::get_if<wire::PointerButton>(&event)) {
    if (button->down) {
      sink.held_buttons.insert(button->button);
    } else {
      sink.held_buttons.erase(button->button);
    }
  }
}

runtime::Task<> run_flush(std::vector<wire::InputEvent> events, std::shared_ptr<InputSink> sink) {
  auto queue = sink->queue;
  for (auto& event : events) {
    if (!co_await queue.send(std::move(event))) break;
  }
  std::scoped_lock hold(sink->mu);
  sink->flushing = false;
}

// How often the flush starter looks for work while a sink lives.
constexpr auto kFlushPollInterval = std::chrono::milliseconds(10);

// Starts the flush tasks on a thread of its own. A spawn from a capture
// thread cost 40-120 us, nearly all of it waking a sleeping runtime thread;
// a condition variable's wake-up costs the same on a virtual machine. So
// while any sink lives this thread looks for work every few milliseconds,
// and a capture thread's hand-over is one short lock; only with no sink
// alive does it sleep until woken (a sink's creation wakes it).
class FlushStarter {
 public:
  static FlushStarter& instance() {
    // Never destroyed, like the runtime: a capture thread may still hand a
    // flush over while static objects go away.
    static FlushStarter* starter = new FlushStarter();
    return *starter;
  }

  void hand(std::vector<wire::InputEvent> events, std::shared_ptr<InputSink> sink) {
    if (!started_) {
      // No thread of its own: the slower spawn here still delivers everything.
      runtime::spawn(run_flush(std::move(events), std::move(sink)), "input flush");
      return;
    }
    bool wake = false;
    {
      std::scoped_lock hold(mu_);
      pending_.push_back(Job{std::move(events), std::move(sink)});
      wake = !polling_;
    }
    if (wake) wake_.notify_one();
  }

  void sink_created() {
    {
      std::scoped_lock hold(mu_);
      ++live_sinks_;
    }
    wake_.notify_one();
  }

  // May run on a capture thread: a lock, never a wake-up.
  void sink_gone() {
    std::scoped_lock hold(mu_);
    --live_sinks_;
  }

 private:
  struct Job {
    std::vector<wire::InputEvent> events;
    std::shared_ptr<InputSink> sink;
  };

  FlushStarter() {
    // Room for a burst of sessions at once, so a hand-over does not allocate.
    pending_.reserve(16);
    try {
      std::thread([this] { run(); }).detach();
      started_ = true;
    } catch (const std::system_error&) {
    }
  }

  void run() {
    platform::set_current_thread_name("kestrune-flush");
    // A batch thread never preempts a capture thread that woke it.
    sched_param param{};
    (void)::sched_setscheduler(0, SCHED_BATCH, &param);
    std::vector<Job> taken;
    taken.reserve(16);
    for (;;) {
      {
        std::unique_lock hold(mu_);
        polling_ = live_sinks_ > 0;
        if (polling_) {
          wake_.wait_for(hold, kFlushPollInterval, [&] { return !pending_.empty(); });
        } else {
          wake_.wait(hold, [&] { return !pending_.empty() || live_sinks_ > 0; });
        }
        taken.swap(pending_);
      }
      for (auto& job : taken) runtime::spawn(run_flush(std::move(job.events), std::move(job.sink)), "input flush");
      taken.clear();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::vector<Job> pending_;  // guarded by mu_
  std::size_t live_sinks_ = 0;  // guarded by mu_
  bool polling_ = false;        // guarded by mu_
  bool started_ = false;        // set once at construction
};

}  // namespace

bool droppable(const wire::InputEvent& event) {
  return std::holds_alternative<wire::PointerMotion>(event) || std::holds_alternative<wire::PointerRelative>(event) ||
         std::holds_alternative<wire::Scroll>(event) || std::holds_alternative<wire::Gamepad>(event);
}

void InputSink::deliver(wire::InputEvent event) {
  {
    std::scoped_lock hold(mu);
    if (enabled && !flushing) {
      record_held(*this, event);
      const auto sent = queue ? queue.try_send(event) : runtime::TrySend::Closed;
      if (sent == runtime::TrySend::Sent) return;
      if (sent == runtime::TrySend::Full && droppable(event)) return;
      enabled = false;
      if (sent == runtime::TrySend::Closed) {
        held_keys.clear();
        held_buttons.clear();
      } else {
        std::vector<wire::InputEvent> rest;
        rest.reserve(1 + held_keys.size() + held_buttons.size());
        rest.push_back(std::move(event));
        for (auto code : held_keys) rest.emplace_back(wire::Key{code, false});
        for (auto button : held_buttons) rest.emplace_back(wire::PointerButton{button, false});
        held_keys.clear();
        held_buttons.clear();
        flushing = true;
        flush_task(std::move(rest), shared_from_this());
      }
    }
  }
  // With the sink lock released: the capture lock comes first in the lock order.
  kbdhook::release_check(*this);
}

void InputSink::flush_task(std::vector<wire::InputEvent> events, std::shared_ptr<InputSink> sink) {
  FlushStarter::instance().hand(std::move(events), std::move(sink));
}

std::shared_ptr<InputSink> create_input_sink(core::runtime::Sender<wire::InputEvent> queue) {
  // The flush starter looks for work while the sink lives, before any
  // capture thread needs it.
  auto& starter = FlushStarter::instance();
  starter.sink_created();
  std::shared_ptr<InputSink> sink(new InputSink(), [&starter](InputSink* gone) {
    delete gone;
    starter.sink_gone();
  });
  sink->queue = std::move(queue);
  return sink;
}

std::uint64_t next_play_id(state::AppState& state) {
  return state.play_counter->fetch_add(1, std::memory_order_acq_rel);
}

void insert_session(state::AppState& state, std::uint64_t id, std::shared_ptr<PlaySession> session) {
  std::shared_ptr<PlaySession> previous;
  state.sessions->with([&](state::ViewerSessions& table) {
    auto& slot = table[id];
    previous = std::exchange(slot, std::move(session));
  });
  // Released here, outside the lock: its children let go, its queues close.
}

std::shared_ptr<PlaySession> remove_session(state::AppState& state, std::uint64_t id) {
  return state.sessions->with([&](state::ViewerSessions& table) -> std::shared_ptr<PlaySession> {
    auto it = table.find(id);
    if (it == table.end()) return nullptr;
    auto session = std::move(it->second);
    table.erase(it);
    return session;
  });
}

bool has_session(const state::AppState& state, std::uint64_t id) {
  return state.sessions->with([&](const state::ViewerSessions& table) {
    auto it = table.find(id);
    return it != table.end() && it->second != nullptr;
  });
}

}  // namespace kestrune::app::play
