/*
 * Plays decoders from a script and journals what callers do with them. Enumerating turns matching
 * catalogue entries into candidates, activating a candidate gives a decoder, and send followed by
 * receive drives it. Candidates and decoders carry their own copy of the script and share one
 * journal, so they may outlive the catalogue. Most calls are journaled before scripted failures
 * are looked at, so failed ones are on record too; an unlock is journaled only when it succeeds.
 * The lock covers the journal alone, not the script or a decoder's progress.
 */
#include "platform/sim/decoder.hpp"

#include <algorithm>

namespace kestrune::platform::sim {

struct ScriptedJournal {
  mutable std::mutex mu;  // guards everything below; never held across a caller's code
  std::size_t startups = 0;
  std::vector<std::uint32_t> enumerations;
  std::vector<std::string> activations;
  std::vector<std::string> unlocked;
  std::vector<std::string> test_opens;
  std::vector<DecoderInput> starts;
  std::vector<ScriptedSend> sends;
  std::size_t live = 0;
};

namespace {

// A picture of the scripted size whose every sample is `fill`.
DecodedPicture make_picture(const ScriptedDecoder& s, std::uint8_t fill) {
  DecodedPicture p;
  p.width = s.width;
  p.height = s.height;
  p.format = s.format;
  p.plane_count = plane_count(s.format);
  // Planes are laid out first because the buffer can only be allocated once the total is known;
  // the data pointers follow afterwards. For Yuv420p at 64 by 36 the offsets are 0, 2304 and 2880,
  // and the total is 3456 bytes.
  std::size_t total = 0;
  std::array<std::size_t, 3> offsets{};
  for (int i = 0; i < p.plane_count; ++i) {
    PicturePlane plane = plane_shape(s.format, i, s.width, s.height);
    plane.stride = static_cast<std::size_t>(plane.width) *
                   static_cast<std::size_t>(plane_components(s.format, i) * bytes_per_sample(s.format));
    offsets[static_cast<std::size_t>(i)] = total;
    total += plane.stride * static_cast<std::size_t>(plane.height);
    p.planes[static_cast<std::size_t>(i)] = plane;
  }
  auto bytes = std::make_shared<Bytes>(total, fill);
  for (int i = 0; i < p.plane_count; ++i) {
    p.planes[static_cast<std::size_t>(i)].data = bytes->data() + offsets[static_cast<std::size_t>(i)];
  }
  // Moving the shared pointer does not move the buffer, so the plane pointers stay valid while
  // storage holds it.
  p.storage = std::move(bytes);
  return p;
}

class Store final : public DecoderAttributes {
 public:
  Store(std::optional<std::uint32_t> value, std::optional<DecoderError> unlock_error, std::string name,
        std::shared_ptr<ScriptedJournal> journal)
      : value_(value), unlock_error_(std::move(unlock_error)), name_(std::move(name)), journal_(std::move(journal)) {}

  std::optional<std::uint32_t> async_value() const override { return value_; }
  Result<void, DecoderError> set_async_unlock(std::uint32_t value) override {
    if (unlock_error_) return err(*unlock_error_);
    // Only the value 1 is journaled as an unlock; other values succeed without a trace, and
    // async_value keeps its answer either way.
    if (value == 1) {
      std::scoped_lock lock(journal_->mu);
      journal_->unlocked.push_back(name_);
    }
    return {};
  }

 private:
  std::optional<std::uint32_t> value_;
  std::optional<DecoderError> unlock_error_;
  std::string name_;
  std::shared_ptr<ScriptedJournal> journal_;
};

class Decoder final : public VideoDecoder {
 public:
  Decoder(ScriptedDecoder script, std::shared_ptr<ScriptedJournal> journal)
      : script_(std::move(script)), journal_(std::move(journal)) {
    if (script_.store != ScriptedStore::None) {
      std::optional<std::uint32_t> value;
      // WithoutValue still gets a store, but one whose async_value is empty. An override wins over
      // the kind: an asynchronous script with override 0 reports 0, and without an override 1.
      if (script_.store == ScriptedStore::WithAsyncValue) value = script_.async_value_override.value_or(script_.async ? 1 : 0);
      store_.emplace(value, script_.unlock_error, script_.name, journal_);
    }
    std::scoped_lock lock(journal_->mu);
    ++journal_->live;
  }
  ~Decoder() override {
    std::scoped_lock lock(journal_->mu);
    --journal_->live;
  }

  DecoderAttributes* attributes() override { return store_ ? &*store_ : nullptr; }

  Result<void, DecoderError> start(const DecoderInput& input) override {
    {
      std::scoped_lock lock(journal_->mu);
      journal_->starts.push_back(input);
    }
    if (script_.start_error) return err(*script_.start_error);
    started_ = true;
    return {};
  }

  Result<void, DecoderError> send(ByteView unit, std::int64_t time) override {
    // Counted before any check, so a refused send uses up an index too: with failing_sends holding
    // 1, the second send fails even if the first was refused.
    const std::size_t index = units_++;
    {
      std::scoped_lock lock(journal_->mu);
      journal_->sends.push_back({script_.name, unit.size(), time});
    }
    if (!started_) return err(DecoderError{0xC00D36B2, "the decoder was not started"});
    if (script_.failing_sends.count(index)) return err(script_.failure);
    // Replaces the previous unit's state rather than adding to it, so pictures not yet received
    // are lost.
    pending_ = script_.pictures_per_unit;
    empty_left_ = script_.empty_steps_per_picture;
    fail_drain_ = script_.failing_receives.count(index) > 0;
    // The unit's first byte becomes the fill of its pictures, which lets a caller match pictures
    // to units.
    fill_ = unit.empty() ? 0 : unit[0];
    return {};
  }

  // Meant to be called until it gives NeedMoreInput. With two pictures per unit and one empty
  // step, the answers run NoPicture, picture, NoPicture, picture, NeedMoreInput.
  Result<DecoderOutput, DecoderError> receive() override {
    if (pending_ > 0 && empty_left_ > 0) {
      --empty_left_;
      return DecoderOutput{NoPicture{}};
    }
    if (pending_ > 0) {
      --pending_;
      empty_left_ = script_.empty_steps_per_picture;
      // A failing drain gives its first picture, then the error.
      if (fail_drain_ && pending_ < script_.pictures_per_unit - 1) {
        pending_ = 0;
        return err(script_.failure);
      }
      return DecoderOutput{make_picture(script_, fill_)};
    }
    // A failing unit of one picture reports its error here, after that picture; one with no
    // pictures does so at once. Clearing the flag lets the next call ask for input.
    if (fail_drain_) {
      fail_drain_ = false;
      return err(script_.failure);
    }
    return DecoderOutput{NeedMoreInput{}};
  }

 private:
  ScriptedDecoder script_;
  std::shared_ptr<ScriptedJournal> journal_;
  std::optional<Store> store_;
  bool started_ = false;
  std::size_t units_ = 0;
  int pending_ = 0;
  int empty_left_ = 0;
  bool fail_drain_ = false;
  std::uint8_t fill_ = 0;
};

class Candidate final : public DecoderCandidate {
 public:
  Candidate(ScriptedDecoder script, std::shared_ptr<ScriptedJournal> journal)
      : script_(std::move(script)), journal_(std::move(journal)) {}

  const std::string& name() const override { return script_.name; }
  bool async() const override { return script_.async; }
  bool hardware() const override { return script_.hardware; }

  Result<std::unique_ptr<VideoDecoder>, DecoderError> activate() override {
    {
      std::scoped_lock lock(journal_->mu);
      journal_->activations.push_back(script_.name);
    }
    if (script_.activate_error) return err(*script_.activate_error);
    // A success that holds a null pointer, so callers must check the pointer as well as the
    // result.
    if (script_.activates_to_nothing) return std::unique_ptr<VideoDecoder>();
    return std::unique_ptr<VideoDecoder>(std::make_unique<Decoder>(script_, journal_));
  }

  Result<void, DecoderError> test_open() override {
    {
      std::scoped_lock lock(journal_->mu);
      journal_->test_opens.push_back(script_.name);
    }
    // Hardware is refused before test_open_error is looked at, so that field matters only for
    // software entries.
    if (script_.hardware) return err(DecoderError{kDecoderFailCode, "a hardware decoder is not tried"});
    if (script_.test_open_error) return err(*script_.test_open_error);
    return {};
  }

 private:
  ScriptedDecoder script_;
  std::shared_ptr<ScriptedJournal> journal_;
};

}  // namespace

ScriptedDecoders::ScriptedDecoders() : journal_(std::make_shared<ScriptedJournal>()) {}

void ScriptedDecoders::add(VideoSubtype subtype, ScriptedDecoder decoder) {
  catalogue_[subtype].emplace_back(std::move(decoder));
}

void ScriptedDecoders::add_empty_entry(VideoSubtype subtype) { catalogue_[subtype].emplace_back(std::nullopt); }

void ScriptedDecoders::fail_startup(DecoderError error) { startup_error_ = std::move(error); }

void ScriptedDecoders::fail_enumerate(std::uint32_t flags, DecoderError error) {
  // Keyed by the exact flags value, not by single bits: an error set for 3 does not affect a call
  // with 1. Setting it again replaces the error.
  enumerate_errors_[flags] = std::move(error);
}

std::size_t ScriptedDecoders::startups() const {
  std::scoped_lock lock(journal_->mu);
  return journal_->startups;
}

std::vector<std::uint32_t> ScriptedDecoders::enumerations() const {
  std::scoped_lock lock(journal_->mu);
  return journal_->enumerations;
}

std::vector<std::string> ScriptedDecoders::activations() const {
  std::scoped_lock lock(journal_->mu);
  return journal_->activations;
}

std::vector<std::string> ScriptedDecoders::unlocked() const {
  std::scoped_lock lock(journal_->mu);
  return journal_->unlocked;
}

std::vector<std::string> ScriptedDecoders::test_opens() const {
  std::scoped_lock lock(journal_->mu);
  return journal_->test_opens;
}

std::vector<DecoderInput> ScriptedDecoders::starts() const {
  std::scoped_lock lock(journal_->mu);
  return journal_->starts;
}

std::vector<ScriptedSend> ScriptedDecoders::sends() const {
  std::scoped_lock lock(journal_->mu);
  return journal_->sends;
}

std::size_t ScriptedDecoders::live_decoders() const {
  std::scoped_lock lock(journal_->mu);
  return journal_->live;
}

Result<void, DecoderError> ScriptedDecoders::startup() {
  {
    std::scoped_lock lock(journal_->mu);
    ++journal_->startups;
  }
  if (startup_error_) return err(*startup_error_);
  return {};
}

Result<DecoderCandidates, DecoderError> ScriptedDecoders::enumerate(VideoSubtype subtype, std::uint32_t flags) {
  {
    std::scoped_lock lock(journal_->mu);
    journal_->enumerations.push_back(flags);
  }
  if (auto it = enumerate_errors_.find(flags); it != enumerate_errors_.end()) return err(it->second);
  DecoderCandidates out;
  auto it = catalogue_.find(subtype);
  if (it == catalogue_.end()) return out;
  for (const auto& entry : it->second) {
    if (!entry) {
      // Empty entries are listed whatever the flags say, since they have no kind to test.
      out.push_back(nullptr);
    } else if (decoder_admitted(flags, entry->async, entry->hardware)) {
      out.push_back(std::make_unique<Candidate>(*entry, journal_));
    }
  }
  // As the real catalogue sorts them: hardware first, keeping the order within each kind.
  if (flags & kEnumSortAndFilter) {
    // The null check keeps empty entries from being dereferenced and groups them with the software
    // ones: software, empty, hardware becomes hardware, software, empty.
    std::stable_partition(out.begin(), out.end(), [](const auto& c) { return c && c->hardware(); });
  }
  return out;
}

}  // namespace kestrune::platform::sim
