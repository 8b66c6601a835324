/*
 * Turns a page call's command name into a row number and hands the call to that row's adapter. The
 * name goes through a hash table built at compile time; the row then picks an adapter from tables
 * split into parts, and the adapter receives the registry, executor, runtime and the call itself.
 * Responder and Invoke carry the ownership rules behind this: whoever holds the call holds the
 * duty to answer, moving passes it on, and destruction settles what is left.
 */
#include "app/commands/dispatcher.hpp"

#include <array>
#include <cstdint>

#include "app/commands/adapter_parts.hpp"
#include "kestrune-core/crypto/primitives.hpp"
#include "kestrune-core/json/writer.hpp"
#include "kestrune-core/log/log.hpp"

namespace kestrune::app::commands {

namespace {

constexpr std::string_view kLogTarget = "kestrune_app::commands";

// ---------------------------------------------------------------- name lookup

constexpr std::uint32_t name_hash(std::string_view s) {
  // 32-bit FNV-1a: xor the byte in, then multiply, with unsigned wrap-around. The cast keeps bytes
  // above 127 from being sign-extended where char is signed.
  std::uint32_t h = 2166136261u;
  for (char c : s) {
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  return h;
}

constexpr std::size_t kSlots = 1024;  // a power of two, well above the row count
// Keeps the table under a quarter full. Probing stops only at an empty slot, so a full table would
// make the lookup of an unknown name loop forever.
static_assert(kSlots > 4 * kCommandCount);

// Open addressing over the row names, built at compile time: slot value is row + 1.
constexpr auto kNameSlots = [] {
  std::array<std::uint16_t, kSlots> slots{};
  for (std::size_t i = 0; i < kCommandCount; ++i) {
    // The mask equals a modulo only because kSlots is a power of two.
    std::size_t s = name_hash(rows::All::names[i]) & (kSlots - 1);
    while (slots[s] != 0) s = (s + 1) & (kSlots - 1);
    // Zero marks an empty slot, so row 0 is stored as 1 and find_command subtracts it again.
    slots[s] = static_cast<std::uint16_t>(i + 1);
  }
  return slots;
}();

// ---------------------------------------------------------------- adapters by row

using detail::Adapter;
using detail::adapter_part_begin;
using detail::kAdapterParts;

// The adapter of a row, from the part that holds it.
Adapter adapter_of(std::size_t row) {
  static const auto parts = []<std::size_t... P>(std::index_sequence<P...>) {
    return std::array<const Adapter*, kAdapterParts>{detail::adapter_part<P>()...};
  }(std::make_index_sequence<kAdapterParts>{});
  // Walks back from the last part to the one that starts at or before the row. With parts starting
  // at 0, 40 and 80, row 50 stops at part 1 and takes its entry 10. The first part must start at 0
  // or the index would wrap.
  std::size_t part = kAdapterParts - 1;
  while (row < adapter_part_begin(part)) --part;
  return parts[part][row - adapter_part_begin(part)];
}

template <std::size_t... I>
std::vector<std::string_view> missing_bodies(const Registry& registry, std::index_sequence<I...>) {
  std::vector<std::string_view> out;
  ((registry.body<rows::All::at<I>>() ? void() : out.push_back(rows::All::at<I>::name)), ...);
  return out;
}

}  // namespace

// Must probe exactly as the table was filled: same hash, same mask, same step. Names that share a
// slot are told apart by the full comparison, and the first empty slot proves the name absent.
std::optional<std::size_t> find_command(std::string_view name) {
  std::size_t s = name_hash(name) & (kSlots - 1);
  while (kNameSlots[s] != 0) {
    const std::size_t row = kNameSlots[s] - 1u;
    if (rows::All::names[row] == name) return row;
    s = (s + 1) & (kSlots - 1);
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- responder

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    command_ = std::move(other.command_);
    sink_ = std::move(other.sink_);
    // A moved-from std::function may still hold a target; without this reset the source's
    // destructor could answer the call a second time.
    other.sink_ = nullptr;
  }
  return *this;
}

namespace {

// Covers the text form only; a raw byte payload is left as it is.
void wipe_args(std::variant<std::string, Bytes>& args) {
  if (auto* text = std::get_if<std::string>(&args)) core::crypto::wipe_text(*text);
}

}  // namespace

Invoke& Invoke::operator=(Invoke&& other) noexcept {
  if (this != &other) {
    // Overwrites the old text first, since the assignment below may free its buffer.
    wipe_args(args);
    command = std::move(other.command);
    args = std::move(other.args);
    app = std::move(other.app);
    window = std::move(other.window);
    state = std::move(other.state);
    reply = std::move(other.reply);
  }
  return *this;
}

// Runs before the members are destroyed, so the text is still there to overwrite; reply goes
// afterwards and answers if nobody has.
Invoke::~Invoke() { wipe_args(args); }

Responder::~Responder() {
  if (sink_) answer(false, core::json::to_text(no_answer_text(command_)));
}

void Responder::fail_text(std::string_view text) {
  std::string quoted;
  core::json::append_quoted(quoted, text);
  answer(false, std::move(quoted));
}

// The sink is taken out before it is called, so a second answer, even one made from inside the
// sink, finds nothing and does nothing.
void Responder::answer(bool ok, std::string json) {
  auto sink = std::move(sink_);
  sink_ = nullptr;
  if (sink) sink(ok, std::move(json));
}

// ---------------------------------------------------------------- registry, dispatcher

// Out of line: the bodies are a tuple of every row's function.
Registry::Registry() = default;
Registry::~Registry() = default;
Registry::Registry(const Registry&) = default;
Registry::Registry(Registry&&) noexcept = default;
Registry& Registry::operator=(const Registry&) = default;
Registry& Registry::operator=(Registry&&) noexcept = default;

std::vector<std::string_view> Registry::rows_without_body() const {
  return missing_bodies(*this, std::make_index_sequence<kCommandCount>{});
}

void detail::log_body_exception(std::string_view command, const std::exception& e) {
  core::log::error(kLogTarget, "command failed with an exception", {{"command", command}, {"error", e.what()}});
}

Dispatcher::Dispatcher(std::shared_ptr<const Registry> registry, core::runtime::Executor executor,
                       const core::runtime::Runtime* runtime)
    : registry_(std::move(registry)), executor_(std::move(executor)), runtime_(runtime) {}

bool Dispatcher::dispatch(Invoke invoke) const {
  const auto row = find_command(invoke.command);
  if (!row) {
    // Without the release, invoke's destruction on return would send a second answer.
    invoke.reply.release();  // the shell answers an unknown name itself
    return false;
  }
  adapter_of(*row)(registry_, executor_, runtime_, std::move(invoke));
  return true;
}

void Dispatcher::log_rows_without_body() const {
  const auto missing = registry_->rows_without_body();
  if (missing.empty()) return;
  std::string names;
  for (auto n : missing) {
    if (!names.empty()) names += ' ';
    names += n;
  }
  core::log::debug(kLogTarget, "commands without a body in this build",
                   {{"count", std::to_string(missing.size())}, {"commands", names}});
}

}  // namespace kestrune::app::commands
