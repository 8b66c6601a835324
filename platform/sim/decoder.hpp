#pragma once
// A decoder catalogue from a script: synchronous, asynchronous and hardware
// candidates, activations that fail or give nothing, decoders without an
// attribute store, decoders that fail on chosen units or never give a
// picture. It records what its callers did, so the search policy and the
// decoding loop can be checked against it.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/decoder.hpp"

namespace kestrune::platform::sim {

enum class ScriptedStore : std::uint8_t {
  WithAsyncValue,  // a store holding the async value (1 for an asynchronous candidate, else 0)
  WithoutValue,    // a store without the async value
  None,            // no attribute store at all
};

struct ScriptedDecoder {
  std::string name;
  bool async = false;
  bool hardware = false;
  std::optional<DecoderError> activate_error;
  bool activates_to_nothing = false;  // activation succeeds without a decoder
  std::optional<std::uint32_t> async_value_override;  // a store value other than the kind's own
  ScriptedStore store = ScriptedStore::WithAsyncValue;
  std::optional<DecoderError> start_error;
  std::optional<DecoderError> test_open_error;  // a software test-open that fails
  std::optional<DecoderError> unlock_error;

  // Decoding: pictures per unit (0: never any), in this size and format.
  int pictures_per_unit = 1;
  int width = 64;
  int height = 36;
  PixelFormat format = PixelFormat::Yuv420p;
  // Units (counted from 0 per decoder) whose send or whose drain fails.
  std::set<std::size_t> failing_sends;
  std::set<std::size_t> failing_receives;
  DecoderError failure{0x80004005, "scripted failure"};
  // Receive steps that give nothing before each picture.
  int empty_steps_per_picture = 0;
};

struct ScriptedSend {
  std::string decoder;
  std::size_t bytes = 0;
  std::int64_t time = 0;
};

struct ScriptedJournal;

class ScriptedDecoders final : public DecoderSystem {
 public:
  ScriptedDecoders();

  // Candidates in the order the enumeration lists them.
  void add(VideoSubtype subtype, ScriptedDecoder decoder);
  void add_empty_entry(VideoSubtype subtype);
  void fail_startup(DecoderError error);
  void fail_enumerate(std::uint32_t flags, DecoderError error);

  std::size_t startups() const;
  std::vector<std::uint32_t> enumerations() const;  // the flags of every enumeration
  std::vector<std::string> activations() const;     // names, in order
  std::vector<std::string> unlocked() const;        // names whose decoder was unlocked
  std::vector<std::string> test_opens() const;      // names, in order
  std::vector<DecoderInput> starts() const;
  std::vector<ScriptedSend> sends() const;
  std::size_t live_decoders() const;  // activated and not yet released

  Result<void, DecoderError> startup() override;
  Result<DecoderCandidates, DecoderError> enumerate(VideoSubtype subtype, std::uint32_t flags) override;

 private:
  std::shared_ptr<ScriptedJournal> journal_;  // shared with the decoders, which may outlive a search
  std::map<VideoSubtype, std::vector<std::optional<ScriptedDecoder>>> catalogue_;
  std::optional<DecoderError> startup_error_;
  std::map<std::uint32_t, DecoderError> enumerate_errors_;
};

}  // namespace kestrune::platform::sim
