#pragma once
// The encoder function table from a script: a module that does not load, a
// create-instance entry that is missing or fails, entries left out of the
// table, any call's status, a last-error string or none, the codec list,
// the preset configuration, and the access unit each picture gives. It
// records every call and a copy of every record it was handed, so the
// build order, the configuration and the picture parameters can be checked.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/bytes.hpp"
#include "platform/encoder.hpp"

namespace kestrune::platform::sim {

enum class EncodeEntry : std::uint8_t {
  OpenSession,
  GuidCount,
  Guids,
  PresetConfig,
  Initialize,
  RegisterResource,
  UnregisterResource,
  CreateBitstream,
  DestroyBitstream,
  MapInput,
  UnmapInput,
  EncodePicture,
  LockBitstream,
  UnlockBitstream,
  Reconfigure,
  DestroyEncoder,
  LastErrorString,
};

struct PresetRequest {
  encoder::Guid codec;
  encoder::Guid preset;
  encoder::TuningInfo tuning = encoder::TuningInfo::Undefined;
  std::uint32_t version = 0;
  std::uint32_t config_version = 0;
};

struct Initialized {
  encoder::InitializeParams params;
  encoder::EncodeConfig config;  // what params.encode_config pointed at
};

struct Reconfigured {
  encoder::ReconfigureParams params;
  encoder::EncodeConfig config;
};

struct EncodeJournal {
  std::vector<std::string> loads;  // module names
  std::vector<EncodeEntry> calls;  // every entry called, in order
  std::vector<encoder::OpenSessionParams> opens;
  std::vector<PresetRequest> presets;
  std::vector<Initialized> initializes;
  std::vector<encoder::RegisterResource> registers;
  std::vector<std::uint32_t> bitstream_versions;
  std::vector<encoder::MapInputResource> maps;
  std::vector<encoder::PicParams> pictures;
  std::vector<encoder::LockBitstream> locks;
  std::vector<Reconfigured> reconfigures;
  std::size_t count(EncodeEntry entry) const;
};

struct SimEncodeState;

class SimEncodeRuntime final : public encoder::EncodeRuntime {
 public:
  SimEncodeRuntime();

  void fail_load(std::string text);
  // The module has no create-instance entry.
  void fail_symbol(std::string text);
  void set_create_instance_status(encoder::Status status);
  void remove(EncodeEntry entry);
  // Every call of the entry answers `status`.
  void fail(EncodeEntry entry, encoder::Status status);
  // Only call `n` of the entry (counted from 0) answers `status`.
  void fail_call(EncodeEntry entry, std::size_t n, encoder::Status status);
  // What the last-error entry answers; nothing: a null string.
  void set_last_error(std::optional<std::string> text);
  void set_codecs(std::vector<encoder::Guid> codecs);
  // The preset configuration answered (its version is the caller's).
  void set_preset(encoder::EncodeConfig config);
  // The access units of the next pictures, in order; an empty one locks as
  // an empty bitstream. Past the queue each picture gives a small unit: an
  // Annex B NAL unit (type 5 for a forced IDR picture, else 1) followed by
  // the picture's input time stamp in eight bytes, big-endian.
  void queue_units(std::vector<Bytes> units);
  void set_backend_name(std::optional<std::string> name);
  // The table keeps the last `n` pictures back (locks answer them later);
  // an end-of-stream picture gives them all up.
  void hold_pictures(std::size_t n);

  EncodeJournal journal() const;
  // Sessions opened and not yet destroyed.
  std::size_t live_sessions() const;

  Result<std::unique_ptr<encoder::EncodeModule>, std::string> load_library(std::string_view name) override;

 private:
  std::shared_ptr<SimEncodeState> state_;
};

// The unit a picture gives past the queue.
Bytes sim_unit(bool idr, std::uint64_t time_stamp);

}  // namespace kestrune::platform::sim
