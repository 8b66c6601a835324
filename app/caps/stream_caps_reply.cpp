/*
 * Builds the answer to a viewer's capability query (encoder families, codecs, feature words and
 * displays) and the list of windows offered for capture. The application overload of
 * stream_caps_reply fills a CapsInputs and hands it to the other overload, which assembles the
 * reply. Codecs come from the kept startup record when there is one, and otherwise from a fresh,
 * blocking ffmpeg probe. Feature words start from a fixed list, grow by what the FeatureSources
 * callbacks answer, and are cut down last when no_files is set.
 */
#include "app/caps/stream_caps_reply.hpp"

#include <algorithm>

#include "app/account/account.hpp"
#include "app/account/tunnels/store.hpp"
#include "app/caps/family_choice.hpp"
#include "app/process/encoder_listing.hpp"
#include "app/process/tool_path.hpp"
#include "app/remote_terminal/policy.hpp"
#include "app/state/app_state.hpp"
#include "kestrune-capture/window/window_capture.hpp"
#include "kestrune-core/log/log.hpp"

namespace kestrune::app::caps {

namespace log = core::log;
namespace wire = core::service::wire;

std::vector<std::string> file_features() {
  return {std::string(wire::kFeatureDrop), std::string(wire::kFeatureDragOut)};
}

std::vector<std::string> base_features() {
  std::vector<std::string> out = {std::string(wire::kFeatureMos),   std::string(wire::kFeatureNack),
                                  std::string(wire::kFeatureFec),   std::string(wire::kFeatureFecRs),
                                  std::string(wire::kFeatureWebrtc), std::string(wire::kFeatureClip)};
  for (auto& w : file_features()) out.push_back(std::move(w));
  return out;
}

FeatureSources default_feature_sources() {
  // Each source gets a callback that answers no, so a caller can replace just the ones it has an
  // answer for.
  FeatureSources s;
  s.terminal_allowed = [] { return false; };
  s.is_guest = [] { return false; };
  s.tunnels_load = [] { return false; };
  return s;
}

FeatureSources app_feature_sources(const shell::AppHandle& app) {
  // The callbacks hold their own copy of `app` and ask anew on each call, so a reply shows the
  // state at the moment it is built.
  FeatureSources s = default_feature_sources();
  s.terminal_allowed = [app] { return !remote_terminal::terminal_allowed(app); };
  // With no Account in the state table the answer is "not a guest"; the lookup stands first so
  // that account::state is reached only when one exists.
  s.is_guest = [app] { return app.states && app.states->try_get<account::Account>() && account::state(app).is_guest(); };
  s.tunnels_load = [app] { return account::tunnels::any_for_current_user(app); };
  return s;
}

void push_terminal_feature(const FeatureSources& sources, std::vector<std::string>& features) {
  // An unset callback counts as a no, so a FeatureSources filled by hand may leave members empty.
  if (sources.terminal_allowed && sources.terminal_allowed()) features.emplace_back(wire::kFeatureTerminal);
}

void push_forward_feature(const FeatureSources& sources, std::vector<std::string>& features) {
  if (sources.is_guest && sources.is_guest()) return;
  if (sources.tunnels_load && sources.tunnels_load()) features.emplace_back(wire::kFeatureForward);
}

std::vector<std::string> host_features(const FeatureSources& sources, bool no_files) {
  auto features = base_features();
  push_terminal_feature(sources, features);
  push_forward_feature(sources, features);
  // This has to follow the pushes, because it also removes a word that push_terminal_feature may
  // have added. The clip and forward words are not touched.
  if (no_files) {
    std::erase_if(features, [](const std::string& w) {
      return w == wire::kFeatureDrop || w == wire::kFeatureTerminal || w == wire::kFeatureDragOut;
    });
  }
  return features;
}

namespace {

std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (const auto& s : items) {
    if (out.size() > 1) out += ", ";
    out += "\"" + s + "\"";
  }
  return out + "]";
}

void codecs_from_record(const LocalCaps& record, StreamCaps& caps) {
  for (const auto& e : record.encoders) caps.encoders.push_back(e.id);
  // A record without encoders still yields one family, so the reply's list is not empty.
  if (caps.encoders.empty()) caps.encoders.emplace_back(wire::kEncoderSoftware);
  // Software entries are passed over: AV1 and H.265 are offered only where a hardware family lists
  // them, while H.264 is added below in every case. A record whose single entry is software
  // therefore gives H.264 alone, even if that entry lists AV1.
  const auto hardware_lists = [&](std::string_view codec) {
    return std::any_of(record.encoders.begin(), record.encoders.end(), [&](const EncoderCap& e) {
      return e.id != wire::kEncoderSoftware && std::find(e.codecs.begin(), e.codecs.end(), codec) != e.codecs.end();
    });
  };
  if (hardware_lists(wire::kCodecAv1)) caps.codecs.emplace_back(wire::kCodecAv1);
  if (hardware_lists(wire::kCodecH265)) caps.codecs.emplace_back(wire::kCodecH265);
  caps.codecs.emplace_back(wire::kCodecH264);
}

void codecs_by_probing(const CapsInputs& in, StreamCaps& caps) {
  for (EncoderKind k : probe_codecs(in.probe)) caps.encoders.emplace_back(kind_text(k));
  const std::string listing = handlers::ffmpeg_encoders(in.probe.ffmpeg, in.probe.timing.deadline);
  const EncoderKind preferred = parse_kind(in.host_encoder);
  // AV1 and H.265 are judged here for one family, reached from the host's encoder setting and the
  // listing and then put through verify_kind. codecs_from_record differs: it accepts them from any
  // hardware family.
  const EncoderKind family = verify_kind(in.probe, pick_kind(preferred, listed_kinds(listing)), listing);
  if (family != EncoderKind::Software) {
    // The answer of resolve_codec can differ from the codec asked for, so a codec is offered only
    // when it comes back unchanged.
    if (resolve_codec(in.probe, family, VideoCodec::Av1) == VideoCodec::Av1) caps.codecs.emplace_back(wire::kCodecAv1);
    if (resolve_codec(in.probe, family, VideoCodec::Hevc) == VideoCodec::Hevc) {
      caps.codecs.emplace_back(wire::kCodecH265);
    }
  }
  caps.codecs.emplace_back(wire::kCodecH264);
  log::info(kHostTarget, kCapsReplyLog, {{"codecs", debug_list(caps.codecs)}, {"encoders", debug_list(caps.encoders)}});
}

}  // namespace

StreamCaps stream_caps_reply(const CapsInputs& in) {
  StreamCaps caps;
  if (in.record) {
    codecs_from_record(*in.record, caps);
  } else {
    codecs_by_probing(in, caps);
  }
  caps.features = host_features(in.features, in.no_files);
  if (in.displays) caps.displays = in.displays();
  return caps;
}

StreamCaps stream_caps_reply(const shell::AppHandle& app, bool no_files) {
  CapsInputs in;
  in.no_files = no_files;
  in.features = app_feature_sources(app);
  in.displays = [] { return host_displays(); };
  auto st = app.states ? app.states->try_get<state::AppState>() : nullptr;
  if (st) in.record = local_caps(*st);
  // Tools and settings are gathered only when no record has been kept yet. Without an AppState the
  // default StreamSettings supply the device and the encoder text.
  if (!in.record) {
    state::StreamSettings defaults;
    if (st) defaults = st->stream_settings->get();
    in.probe.ffmpeg = process::tool_path("ffmpeg");
    in.probe.vaapi_device = defaults.vaapi_device;
    in.probe.nvenc_codecs = local_nvenc_codecs();
    in.host_encoder = defaults.encoder;
  }
  return stream_caps_reply(in);
}

namespace {

// The window walk with the windows whose size cannot be read taken out.
class SizedWindows final : public platform::capture::WindowSystem {
 public:
  // Holds a plain reference, so the wrapped window system must outlive this object.
  explicit SizedWindows(platform::capture::WindowSystem& inner) : inner_(inner) {}
  bool is_window(platform::capture::WindowHandle w) override { return inner_.is_window(w); }
  Result<std::unique_ptr<platform::capture::WindowCaptureSession>, platform::capture::Error> start_capture(
      platform::capture::WindowHandle w) override {
    return inner_.start_capture(w);
  }
  std::vector<platform::capture::WindowFacts> top_level_windows() override {
    auto all = inner_.top_level_windows();
    std::erase_if(all, [](const platform::capture::WindowFacts& f) { return !f.rect.has_value(); });
    return all;
  }

 private:
  platform::capture::WindowSystem& inner_;
};

}  // namespace

std::vector<WindowInfo> list_top_windows(platform::capture::WindowSystem& windows) {
  SizedWindows sized(windows);
  std::vector<WindowInfo> out;
  // list_windows walks through the filter, so windows without a readable size are gone before it
  // looks at them; the order it returns is kept.
  for (auto& w : capture::window::list_windows(sized)) {
    out.push_back({static_cast<std::int64_t>(w.window), std::move(w.title)});
  }
  return out;
}

}  // namespace kestrune::app::caps
