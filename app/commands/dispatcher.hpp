#pragma once
// The one dispatcher of page calls: the command by its exact name, its
// parameters decoded in declared order, synchronous bodies on the calling
// thread and asynchronous ones as tasks, exactly one answer per call.

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "app/commands/arguments.hpp"
#include "app/commands/table.hpp"
#include "common/result.hpp"
#include "kestrune-core/runtime/executor.hpp"

namespace kestrune::app::commands {

// What a successful body answers: one JSON value as text ("null" without a result).
struct Reply {
  std::string json{"null"};
  static Reply null() { return {}; }
  template <class T>
  static Reply of(const T& value) {
    return {json::to_text(value)};
  }
};

template <class R>
using Answer = kestrune::Result<Reply, typename R::Error>;

namespace detail {
template <class R, class Values>
struct BodyFor;
template <class R, class... V>
struct BodyFor<R, std::tuple<V...>> {
  using type = std::conditional_t<R::kind == Kind::Sync, std::function<Answer<R>(V...)>,
                                  std::function<core::runtime::Task<Answer<R>>(V...)>>;
};
}  // namespace detail

// A row's body, typed from the row: the decoded values in declared order.
template <class R>
using Body = typename detail::BodyFor<R, typename R::Values>::type;

namespace detail {
// One body per row, each a base tagged with the row's index: reached by a
// cast, where a tuple's element costs instantiations as long as its index.
template <std::size_t I, class B>
struct BodySlot {
  B body;
};
template <class Seq>
struct Bodies;
template <std::size_t... I>
struct Bodies<std::index_sequence<I...>> : BodySlot<I, Body<rows::All::at<I>>>... {};
}  // namespace detail

// The bodies of the rows, registered by the features that own them. A row
// without a body answers kNotAvailable.
class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&);
  Registry(Registry&&) noexcept;
  Registry& operator=(const Registry&);
  Registry& operator=(Registry&&) noexcept;

  template <class R>
  void set(Body<R> body) {
    static_cast<detail::BodySlot<row_index<R>(), Body<R>>&>(bodies_).body = std::move(body);
  }
  template <class R>
  const Body<R>& body() const {
    return static_cast<const detail::BodySlot<row_index<R>(), Body<R>>&>(bodies_).body;
  }
  std::vector<std::string_view> rows_without_body() const;

 private:
  detail::Bodies<std::make_index_sequence<kCommandCount>> bodies_;
};

// ---------------------------------------------------------------- adapters

namespace detail {

void log_body_exception(std::string_view command, const std::exception& e);

template <class P>
bool decode_param(std::string_view command, const Invoke& inv, const ArgumentMembers* members,
                  typename P::value_type& out, std::string& error) {
  if constexpr (std::is_same_v<P, App>) {
    out = inv.app;
    return true;
  } else if constexpr (std::is_same_v<P, Win>) {
    if (!inv.window) {
      error = std::string(kNotWindowText);
      return false;
    }
    out = inv.window;
    return true;
  } else if constexpr (std::is_same_v<P, State>) {
    if (!inv.state) {
      error = state_not_managed_text(command);
      return false;
    }
    out = inv.state;
    return true;
  } else {
    constexpr bool optional = !std::is_same_v<typename P::value_type, typename P::type>;
    if constexpr (P::key.empty()) {
      error = no_name_text(command);
      return false;
    }
    if (members == nullptr) {
      error = bytes_payload_text(command, P::key);
      return false;
    }
    const auto raw = members->find(P::key);
    if (!raw || (optional && *raw == "null")) {
      if constexpr (optional) {
        out.reset();
        return true;
      } else {
        error = missing_key_text(command, P::key);
        return false;
      }
    }
    auto value = decode_value<typename P::type>(*raw);
    if (!value.ok()) {
      error = invalid_args_text(command, P::key, value.error());
      return false;
    }
    out = std::move(value).value();
    return true;
  }
}

template <class R, std::size_t... I>
bool decode_values(const Invoke& inv, typename R::Values& values, std::string& error, std::index_sequence<I...>) {
  std::optional<ArgumentMembers> members;
  if (const auto* text = std::get_if<std::string>(&inv.args)) members.emplace(*text);
  [[maybe_unused]] const ArgumentMembers* m = members ? &*members : nullptr;
  // Declared order; the first failure stops.
  return (decode_param<std::tuple_element_t<I, typename R::Params_>>(R::name, inv, m, std::get<I>(values), error) &&
          ...);
}

template <class R>
bool decode_values(const Invoke& inv, typename R::Values& values, std::string& error) {
  return decode_values<R>(inv, values, error, std::make_index_sequence<std::tuple_size_v<typename R::Values>>{});
}

template <class R>
void send_answer(Responder& reply, Answer<R>&& answer) {
  if (answer.ok()) return reply.ok(std::move(answer).value().json);
  if constexpr (std::is_same_v<typename R::Error, std::string>) {
    reply.fail_text(answer.error());
  } else {
    reply.fail(json::to_text(answer.error()));
  }
}

}  // namespace detail

// A synchronous row: decode, run the body here, answer.
template <class R>
void run_sync(const Body<R>& body, Invoke& inv) {
  typename R::Values values;
  std::string error;
  if (!detail::decode_values<R>(inv, values, error)) return inv.reply.fail_text(error);
  if (!body) return inv.reply.fail_text(kNotAvailableText);
  try {
    detail::send_answer<R>(inv.reply, std::apply(body, std::move(values)));
  } catch (const std::exception& e) {
    detail::log_body_exception(R::name, e);  // the responder answers as it goes
  }
}

// An asynchronous row, inside its task: decode, then the body's task (none
// once the call is answered with a decoding failure or as not available).
template <class R>
std::optional<core::runtime::Task<Answer<R>>> start_async(const Body<R>& body, Invoke& inv) {
  typename R::Values values;
  std::string error;
  if (!detail::decode_values<R>(inv, values, error)) {
    inv.reply.fail_text(error);
    return std::nullopt;
  }
  if (!body) {
    inv.reply.fail_text(kNotAvailableText);
    return std::nullopt;
  }
  return std::apply(body, std::move(values));
}

// The task of an asynchronous call; one per form of failure, so the rows
// share it. `keep` holds what owns the body for as long as the task runs.
template <class R>
core::runtime::Task<> run_async(std::shared_ptr<const void> keep, const Body<R>* body, Invoke inv,
                                const core::runtime::Runtime* rt);

namespace detail {

template <class E>
using AsyncStart = std::optional<core::runtime::Task<kestrune::Result<Reply, E>>> (*)(const void* body, Invoke& inv);

template <class E>
core::runtime::Task<> drive_async(std::shared_ptr<const void> keep, AsyncStart<E> start, const void* body,
                                  std::string_view name, Invoke inv, const core::runtime::Runtime* rt) {
  // A task dropped by the ending process leaves its call unanswered.
  struct EndGuard {
    Responder& reply;
    const core::runtime::Runtime* rt;
    ~EndGuard() {
      if (rt != nullptr && rt->stopping()) reply.release();
    }
  } guard{inv.reply, rt};
  try {
    auto task = start(body, inv);
    if (!task) co_return;
    auto answer = co_await std::move(*task);
    if (answer.ok()) {
      inv.reply.ok(std::move(answer).value().json);
    } else if constexpr (std::is_same_v<E, std::string>) {
      inv.reply.fail_text(answer.error());
    } else {
      inv.reply.fail(json::to_text(answer.error()));
    }
  } catch (const std::exception& e) {
    log_body_exception(name, e);  // the responder answers as it goes
  }
  (void)keep;
}

template <class R>
std::optional<core::runtime::Task<Answer<R>>> start_erased(const void* body, Invoke& inv) {
  return start_async<R>(*static_cast<const Body<R>*>(body), inv);
}

}  // namespace detail

template <class R>
core::runtime::Task<> run_async(std::shared_ptr<const void> keep, const Body<R>* body, Invoke inv,
                                const core::runtime::Runtime* rt) {
  return detail::drive_async<typename R::Error>(std::move(keep), &detail::start_erased<R>, body, R::name,
                                                std::move(inv), rt);
}

class Dispatcher {
 public:
  Dispatcher(std::shared_ptr<const Registry> registry, core::runtime::Executor executor,
             const core::runtime::Runtime* runtime = nullptr);

  // False, without answering, for a name not in the table (the shell answers
  // "Command {c} not found"); true once the call is answered or its task started.
  bool dispatch(Invoke invoke) const;

  // At start: which rows have no body yet (DEBUG).
  void log_rows_without_body() const;

  const Registry& registry() const { return *registry_; }

 private:
  std::shared_ptr<const Registry> registry_;
  core::runtime::Executor executor_;
  const core::runtime::Runtime* runtime_;
};

}  // namespace kestrune::app::commands
