/*
 * Acts as a hardware encoder's function table, with one mutex-guarded state behind it. Loading
 * gives a module, the module gives a create-instance function, and that function fills the
 * caller's table with lambdas. A typical lambda locks the state, journals its arguments, asks
 * enter() for the scripted status and does its work only on success. Runtime, modules and lambdas
 * share ownership of the state, so a filled table keeps working after the runtime is gone.
 */
#include "platform/sim/encoder.hpp"

#include <algorithm>
#include <deque>
#include <mutex>

#include "common/byte_order.hpp"

namespace kestrune::platform::sim {

using namespace encoder;

// enter, session and token do not lock: the caller must already hold mu, which is not recursive.
// Taking it again inside them would deadlock.
struct SimEncodeState {
  mutable std::mutex mu;
  std::optional<std::string> load_error;
  std::optional<std::string> symbol_error;
  Status create_status = kSuccess;
  std::set<EncodeEntry> missing;
  std::map<EncodeEntry, Status> always;
  // Keyed by entry and call index counted from 0; looked up before `always`.
  std::map<std::pair<EncodeEntry, std::size_t>, Status> once;
  std::map<EncodeEntry, std::size_t> counts;
  std::optional<std::string> last_error;
  std::vector<Guid> codecs{kCodecH264Guid, kCodecHevcGuid, kCodecAv1Guid};
  EncodeConfig preset;
  std::deque<Bytes> units;
  std::optional<std::string> backend;
  // Pictures a session keeps back until its end-of-stream picture arrives.
  std::size_t hold = 0;
  EncodeJournal journal;

  struct Session {
    std::deque<std::pair<Bytes, std::uint64_t>> pending;  // unit, time stamp
    // Owns the bytes of the unit last locked, since the caller gets a bare pointer into it. The
    // pointer holds until the next lock that yields a unit, or until the session is destroyed.
    Bytes locked;
    std::uint64_t locked_ts = 0;
    bool ended = false;  // an end-of-stream picture came
  };
  std::map<int, std::unique_ptr<Session>> sessions;
  // One counter serves session ids and token values. It starts at 1, so the first session's handle
  // is not null.
  int next = 1;
  // A handle is the address of its int. Each int has its own allocation, so growth of the vector
  // does not move it, and none is freed before the state, so two tokens cannot share an address.
  std::vector<std::unique_ptr<int>> tokens;  // handles of registered inputs and bitstream buffers

  // Records the call and answers its scripted status.
  Status enter(EncodeEntry e) {
    journal.calls.push_back(e);
    // The index is read before the increment, so the first call has n = 0. A single-call status
    // wins over a standing one: with fail(e, A) and fail_call(e, 1, B), calls 0, 1 and 2 answer A,
    // B and A.
    const std::size_t n = counts[e]++;
    if (auto it = once.find({e, n}); it != once.end()) return it->second;
    if (auto it = always.find(e); it != always.end()) return it->second;
    return kSuccess;
  }
  Session* session(EncoderHandle h) {
    // Undoes the integer-to-pointer cast made when the session was opened. A handle that is
    // unknown or already destroyed gives null.
    auto it = sessions.find(static_cast<int>(reinterpret_cast<std::intptr_t>(h)));
    return it == sessions.end() ? nullptr : it->second.get();
  }
  void* token() {
    tokens.push_back(std::make_unique<int>(next++));
    return tokens.back().get();
  }
};

namespace {

using State = std::shared_ptr<SimEncodeState>;

// The preset answered until set_preset replaces it. Fields a caller takes over unchanged can be
// recognised in the recorded configuration by these numbers, such as a lookahead depth of 8.
EncodeConfig default_preset() {
  EncodeConfig c;
  c.gop_length = 250;
  c.frame_interval_p = 1;
  c.rc_params.rate_control_mode = RateControlMode::Vbr;
  c.rc_params.average_bit_rate = 5'000'000;
  c.rc_params.enable_aq = true;
  c.rc_params.lookahead_depth = 8;
  c.rc_params.multi_pass = MultiPass::QuarterResolution;
  c.h264.idr_period = c.hevc.idr_period = c.av1.idr_period = 250;
  c.h264.intra_refresh_period = c.hevc.intra_refresh_period = c.av1.intra_refresh_period = 90;
  c.h264.intra_refresh_cnt = c.hevc.intra_refresh_cnt = c.av1.intra_refresh_cnt = 45;
  c.h264.level = 51;
  return c;
}

// Runs with st->mu held, as it reads `missing`. The lambdas take the same mutex, so none of them
// may be called from in here.
void fill(const State& st, FunctionTable& t) {
  // Checked while the table is being filled, so a later remove() does not affect tables already
  // handed out. A removed entry's slot is left as the caller passed it.
  const auto present = [&](EncodeEntry e) { return st->missing.count(e) == 0; };
  if (present(EncodeEntry::OpenSession)) {
    t.open_encode_session_ex = [st](OpenSessionParams& p, EncoderHandle* out) {
      std::scoped_lock lock(st->mu);
      // Journaled before the status is decided, so refused attempts are recorded too.
      st->journal.opens.push_back(p);
      const Status s = st->enter(EncodeEntry::OpenSession);
      if (s != kSuccess) return s;
      const int id = st->next++;
      st->sessions[id] = std::make_unique<SimEncodeState::Session>();
      *out = reinterpret_cast<EncoderHandle>(static_cast<std::intptr_t>(id));
      return kSuccess;
    };
  }
  if (present(EncodeEntry::GuidCount)) {
    t.get_encode_guid_count = [st](EncoderHandle, std::uint32_t* count) {
      std::scoped_lock lock(st->mu);
      const Status s = st->enter(EncodeEntry::GuidCount);
      if (s == kSuccess) *count = static_cast<std::uint32_t>(st->codecs.size());
      return s;
    };
  }
  if (present(EncodeEntry::Guids)) {
    t.get_encode_guids = [st](EncoderHandle, Guid* list, std::uint32_t capacity, std::uint32_t* count) {
      std::scoped_lock lock(st->mu);
      const Status s = st->enter(EncodeEntry::Guids);
      if (s != kSuccess) return s;
      // Never writes past the caller's array: with three codecs and a capacity of 2, two are
      // copied and the count says 2.
      const std::size_t n = std::min<std::size_t>(capacity, st->codecs.size());
      std::copy_n(st->codecs.begin(), n, list);
      *count = static_cast<std::uint32_t>(n);
      return kSuccess;
    };
  }
  if (present(EncodeEntry::PresetConfig)) {
    t.get_encode_preset_config_ex = [st](EncoderHandle, const Guid& codec, const Guid& preset, TuningInfo tuning,
                                         PresetConfig& out) {
      std::scoped_lock lock(st->mu);
      st->journal.presets.push_back({codec, preset, tuning, out.version, out.preset_cfg.version});
      const Status s = st->enter(EncodeEntry::PresetConfig);
      if (s != kSuccess) return s;
      // The caller's version is put back after the whole structure is overwritten, because the
      // preset's own version field is not part of the script.
      const std::uint32_t version = out.preset_cfg.version;
      out.preset_cfg = st->preset;
      out.preset_cfg.version = version;
      return kSuccess;
    };
  }
  if (present(EncodeEntry::Initialize)) {
    t.initialize_encoder = [st](EncoderHandle, InitializeParams& p) {
      std::scoped_lock lock(st->mu);
      // The record keeps only a pointer to the configuration, which may be gone when the journal
      // is read, so the pointed-at value is copied beside it. A null pointer is recorded as a
      // default configuration.
      st->journal.initializes.push_back({p, p.encode_config ? *p.encode_config : EncodeConfig{}});
      return st->enter(EncodeEntry::Initialize);
    };
  }
  if (present(EncodeEntry::RegisterResource)) {
    t.register_resource = [st](EncoderHandle, RegisterResource& p) {
      std::scoped_lock lock(st->mu);
      // Copied before the handle is filled in, so the journal shows the record as the caller
      // handed it over.
      st->journal.registers.push_back(p);
      const Status s = st->enter(EncodeEntry::RegisterResource);
      if (s == kSuccess) p.registered_resource = st->token();
      return s;
    };
  }
  if (present(EncodeEntry::UnregisterResource)) {
    t.unregister_resource = [st](EncoderHandle, void*) {
      std::scoped_lock lock(st->mu);
      return st->enter(EncodeEntry::UnregisterResource);
    };
  }
  if (present(EncodeEntry::CreateBitstream)) {
    t.create_bitstream_buffer = [st](EncoderHandle, CreateBitstreamBuffer& p) {
      std::scoped_lock lock(st->mu);
      st->journal.bitstream_versions.push_back(p.version);
      const Status s = st->enter(EncodeEntry::CreateBitstream);
      if (s == kSuccess) p.bitstream_buffer = st->token();
      return s;
    };
  }
  if (present(EncodeEntry::DestroyBitstream)) {
    t.destroy_bitstream_buffer = [st](EncoderHandle, void*) {
      std::scoped_lock lock(st->mu);
      return st->enter(EncodeEntry::DestroyBitstream);
    };
  }
  if (present(EncodeEntry::MapInput)) {
    t.map_input_resource = [st](EncoderHandle, MapInputResource& p) {
      std::scoped_lock lock(st->mu);
      st->journal.maps.push_back(p);
      const Status s = st->enter(EncodeEntry::MapInput);
      if (s == kSuccess) {
        // Mapping makes no new handle: the mapped resource is the registered one, which lets a
        // test match the two.
        p.mapped_resource = p.registered_resource;
        p.mapped_buffer_fmt = BufferFormat::Nv12;
      }
      return s;
    };
  }
  if (present(EncodeEntry::UnmapInput)) {
    t.unmap_input_resource = [st](EncoderHandle, void*) {
      std::scoped_lock lock(st->mu);
      return st->enter(EncodeEntry::UnmapInput);
    };
  }
  if (present(EncodeEntry::EncodePicture)) {
    t.encode_picture = [st](EncoderHandle h, PicParams& p) {
      std::scoped_lock lock(st->mu);
      st->journal.pictures.push_back(p);
      const Status s = st->enter(EncodeEntry::EncodePicture);
      if (s != kSuccess) return s;
      auto* session = st->session(h);
      if (!session) return kErrInvalidPtr;
      // The end-of-stream picture makes no unit and takes none from the queue. It only lifts the
      // hold, so later locks can drain what is pending.
      if (p.encode_pic_flags & kPicFlagEos) {
        session->ended = true;
        return kSuccess;
      }
      Bytes unit;
      // Reached only on success with a known session, so a failed picture does not use up a queued
      // unit.
      if (!st->units.empty()) {
        unit = std::move(st->units.front());
        st->units.pop_front();
      } else {
        unit = sim_unit((p.encode_pic_flags & kPicFlagForceIdr) != 0, p.input_time_stamp);
      }
      session->pending.emplace_back(std::move(unit), p.input_time_stamp);
      return kSuccess;
    };
  }
  if (present(EncodeEntry::LockBitstream)) {
    t.lock_bitstream = [st](EncoderHandle h, LockBitstream& p) {
      std::scoped_lock lock(st->mu);
      const Status s = st->enter(EncodeEntry::LockBitstream);
      auto* session = st->session(h);
      if (s == kSuccess && session) {
        p.bitstream_size_in_bytes = 0;
        p.bitstream_buffer_ptr = nullptr;
        // With hold = 2, locks after the first and second picture come back empty; after the
        // third, three are pending and the first is given out. Once the session has ended the
        // threshold is 0, so the remaining two follow.
        if (session->pending.size() > (session->ended ? 0 : st->hold)) {
          session->locked = std::move(session->pending.front().first);
          // Read before pop_front, which destroys the pair. Moving the unit out of it left the
          // time stamp intact.
          session->locked_ts = session->pending.front().second;
          session->pending.pop_front();
          p.bitstream_size_in_bytes = static_cast<std::uint32_t>(session->locked.size());
          // A queued empty unit locks as size 0 with a null pointer but still sets the time stamp;
          // when nothing is ready, the time stamp is left untouched.
          p.bitstream_buffer_ptr = session->locked.empty() ? nullptr : session->locked.data();
          p.output_time_stamp = session->locked_ts;
        }
      }
      // Journaled after the answer is filled in, unlike the other records, so size and time stamp
      // can be checked. The buffer pointer in the copy goes stale once `locked` is replaced.
      st->journal.locks.push_back(p);
      // A scripted failure takes precedence over an unknown handle.
      return session || s != kSuccess ? s : kErrInvalidPtr;
    };
  }
  if (present(EncodeEntry::UnlockBitstream)) {
    t.unlock_bitstream = [st](EncoderHandle, void*) {
      std::scoped_lock lock(st->mu);
      return st->enter(EncodeEntry::UnlockBitstream);
    };
  }
  if (present(EncodeEntry::Reconfigure)) {
    t.reconfigure_encoder = [st](EncoderHandle, ReconfigureParams& p) {
      std::scoped_lock lock(st->mu);
      st->journal.reconfigures.push_back(
          {p, p.re_init_encode_params.encode_config ? *p.re_init_encode_params.encode_config : EncodeConfig{}});
      return st->enter(EncodeEntry::Reconfigure);
    };
  }
  if (present(EncodeEntry::DestroyEncoder)) {
    t.destroy_encoder = [st](EncoderHandle h) {
      std::scoped_lock lock(st->mu);
      const Status s = st->enter(EncodeEntry::DestroyEncoder);
      // The session goes whatever status is answered, so live_sessions stops counting it even
      // after a scripted failure.
      st->sessions.erase(static_cast<int>(reinterpret_cast<std::intptr_t>(h)));
      return s;
    };
  }
  if (present(EncodeEntry::LastErrorString)) {
    t.get_last_error_string = [st](EncoderHandle) -> const char* {
      std::scoped_lock lock(st->mu);
      // Goes around enter(), as a string is answered and not a status: fail and fail_call have no
      // effect here.
      st->journal.calls.push_back(EncodeEntry::LastErrorString);
      return st->last_error ? st->last_error->c_str() : nullptr;
    };
  }
  // Has no EncodeEntry, so it cannot be removed and its calls are not journaled.
  t.get_backend_name = [st](EncoderHandle) -> const char* {
    std::scoped_lock lock(st->mu);
    return st->backend ? st->backend->c_str() : nullptr;
  };
}

class SimModule final : public EncodeModule {
 public:
  explicit SimModule(State st) : st_(std::move(st)) {}
  Result<CreateInstance, std::string> create_instance_entry() override {
    std::scoped_lock lock(st_->mu);
    if (st_->symbol_error) return err(*st_->symbol_error);
    // Captures the state and not the module, so the function may outlive the module that gave it.
    return CreateInstance([st = st_](FunctionTable& t) {
      Status status;
      {
        std::scoped_lock inner(st->mu);
        // The version is checked before the scripted status; on either failure the table stays
        // unfilled.
        if (t.version != kFunctionTableVersion) return kErrInvalidVersion;
        status = st->create_status;
      }
      if (status != kSuccess) return status;
      std::scoped_lock inner(st->mu);
      fill(st, t);
      return kSuccess;
    });
  }

 private:
  State st_;
};

}  // namespace

Bytes sim_unit(bool idr, std::uint64_t time_stamp) {
  // A four-byte start code, then the NAL header, whose low five bits are the type: 0x65 gives 5
  // and 0x41 gives 1. With the eight-byte time stamp a unit is 13 bytes long.
  Bytes u{0, 0, 0, 1, static_cast<std::uint8_t>(idr ? 0x65 : 0x41)};
  append_be(u, time_stamp);
  return u;
}

std::size_t EncodeJournal::count(EncodeEntry entry) const {
  return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), entry));
}

SimEncodeRuntime::SimEncodeRuntime() : state_(std::make_shared<SimEncodeState>()) { state_->preset = default_preset(); }

void SimEncodeRuntime::fail_load(std::string text) {
  std::scoped_lock lock(state_->mu);
  state_->load_error = std::move(text);
}
void SimEncodeRuntime::fail_symbol(std::string text) {
  std::scoped_lock lock(state_->mu);
  state_->symbol_error = std::move(text);
}
void SimEncodeRuntime::set_create_instance_status(Status status) {
  std::scoped_lock lock(state_->mu);
  state_->create_status = status;
}
void SimEncodeRuntime::remove(EncodeEntry entry) {
  std::scoped_lock lock(state_->mu);
  state_->missing.insert(entry);
}
void SimEncodeRuntime::fail(EncodeEntry entry, Status status) {
  std::scoped_lock lock(state_->mu);
  state_->always[entry] = status;
}
void SimEncodeRuntime::fail_call(EncodeEntry entry, std::size_t n, Status status) {
  std::scoped_lock lock(state_->mu);
  // n counts from the first call this state saw, not from now: after three calls the next one is n
  // = 3.
  state_->once[{entry, n}] = status;
}
void SimEncodeRuntime::set_last_error(std::optional<std::string> text) {
  std::scoped_lock lock(state_->mu);
  state_->last_error = std::move(text);
}
void SimEncodeRuntime::set_codecs(std::vector<Guid> codecs) {
  std::scoped_lock lock(state_->mu);
  state_->codecs = std::move(codecs);
}
void SimEncodeRuntime::set_preset(EncodeConfig config) {
  std::scoped_lock lock(state_->mu);
  state_->preset = config;
}
void SimEncodeRuntime::queue_units(std::vector<Bytes> units) {
  std::scoped_lock lock(state_->mu);
  for (auto& u : units) state_->units.push_back(std::move(u));
}
void SimEncodeRuntime::hold_pictures(std::size_t n) {
  std::scoped_lock lock(state_->mu);
  state_->hold = n;
}
void SimEncodeRuntime::set_backend_name(std::optional<std::string> name) {
  std::scoped_lock lock(state_->mu);
  state_->backend = std::move(name);
}

EncodeJournal SimEncodeRuntime::journal() const {
  std::scoped_lock lock(state_->mu);
  return state_->journal;
}

std::size_t SimEncodeRuntime::live_sessions() const {
  std::scoped_lock lock(state_->mu);
  return state_->sessions.size();
}

Result<std::unique_ptr<EncodeModule>, std::string> SimEncodeRuntime::load_library(std::string_view name) {
  std::scoped_lock lock(state_->mu);
  // Noted before the scripted failure, so names that did not load are listed too.
  state_->journal.loads.emplace_back(name);
  if (state_->load_error) return err(*state_->load_error);
  // Modules from repeated loads share one state, and with it sessions, call counts and queued
  // units.
  return std::unique_ptr<EncodeModule>(std::make_unique<SimModule>(state_));
}

}  // namespace kestrune::platform::sim
