/*
 * Describes each page command as a type, so that its name, argument keys, value types and failure
 * form are known while compiling. Row bundles these and derives the tuple of values a body
 * receives. RowList gathers the rows into one list with two views: an array of names and a lookup
 * of the type at an index. row_index goes from a row type to its index as a constant, and
 * find_command goes from a name at run time to an index. For both, a row exists only once it
 * stands in rows::All; the alias alone is not enough.
 */
#pragma once
// The command table: every command the page may call, by exact name, with
// its kind, its parameters in declared order and the form of its failures.
// A row is a type; bodies are registered against rows and typed from them.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/commands/call.hpp"
#include "app/commands/records.hpp"
#include "app/state/stream_settings.hpp"
#include "kestrune-core/config/config.hpp"
#include "kestrune-core/json/value.hpp"
#include "kestrune-core/service/wire/presence_msgs.hpp"

namespace kestrune::app::commands {

// A name as a template argument.
template <std::size_t N>
struct Name {
  // Public and of a plain array type, as C++20 requires of a class used as a template argument.
  // The characters are part of the argument's value, so two names with the same text give the same
  // type, wherever they are written. N counts the closing zero of the literal: "connect" has seven
  // letters and gives Name<8>.
  char text[N]{};
  // Left implicit on purpose of use: a literal written straight into a template argument list, as
  // in Arg<"id", std::string>, is converted through this constructor, and N is deduced from the
  // literal's array type. Copying N characters takes the closing zero along.
  constexpr Name(const char (&s)[N]) { std::copy_n(s, N, text); }
  // Drops the closing zero: "id" has N = 3 and gives a view of length 2, which compares equal to a
  // plain "id". The view points into this object. For a template argument that object has static
  // storage, so the `key` and `name` constants made from it stay valid for the whole run; a view
  // taken from a temporary Name would dangle.
  constexpr std::string_view view() const { return {text, N - 1}; }
};

// Part of the row's type, so a change of kind makes a different row. get_config and set_config are
// Async and their bodies return a Task, which is what lets set_config wait for the port mapping
// sync with co_await.
enum class Kind : std::uint8_t { Sync, Async };

// ---------------------------------------------------------------- argument types

// rect[]: objects with the number members x, y, w, h.
struct Rect {
  // Each member starts at zero, so a default rectangle is an empty one at the origin. Nothing here
  // refuses a negative width or height or keeps the rectangle inside a window; code that uses the
  // values has to decide about that.
  double x = 0;
  double y = 0;
  double w = 0;
  double h = 0;
  // Compares the four doubles exactly, with no tolerance, so 0.1 + 0.2 and 0.3 differ. A rectangle
  // with a NaN member is not equal even to itself, which matters to code that compares the old and
  // new areas to find a change.
  friend bool operator==(const Rect&, const Rect&) = default;
};
// The members are bound by key, so the page may send them in another order; a Quad has no names
// and depends on position alone. The type is used through Rects, in the areas and holes of
// set_drag_areas.
KR_JSON_RECORD(Rect, "struct Rect", json::field("x", &Rect::x), json::field("y", &Rect::y),
               json::field("w", &Rect::w), json::field("h", &Rect::h))

// A file's content from the page: a list of numbers 0 to 255, or Base64 text
// (the page's form, a quarter of the list's size over the bridge).
struct FileData {
  // The decoded content, whichever form it came in. Three bytes of 255 take 13 characters as the
  // list [255,255,255] but only four as Base64 text, plus the quotes. An empty `bytes` does not by
  // itself mean bad input, as a file can be empty, so a body has to look at `bad_text` before it
  // uses the content.
  Bytes bytes;
  // Text that is not canonical padded Base64; the command answers its own error.
  bool bad_text = false;
};

using Quad = std::array<double, 4>;  // x, y, width, height
using Rects = std::vector<Rect>;
using Strings = std::vector<std::string>;
using StringMap = std::map<std::string, std::string>;  // controller identifier to setting

// ---------------------------------------------------------------- parameters

// Context parameters, supplied from the call itself.
struct App {
  using value_type = AppHandle;
};
// Has no `key`, unlike Arg and Opt, so it takes nothing from the page's arguments. It still fills
// a place in the row: set_drag_areas lists Win before its two lists, and its values therefore
// begin with the window handle. A row that leaves it out, such as set_tray, gives its body no
// window.
struct Win {
  using value_type = WindowHandle;
};
// The value is a shared pointer, so a body that goes on after the call, as the settings coroutines
// do, keeps the state alive by holding its own copy. A row asks for it by listing State:
// get_config lists nothing else, and its body takes just this pointer.
struct State {
  using value_type = std::shared_ptr<state::AppState>;
};

// A page argument under its camelCase key; Opt is absent or null for none.
template <Name K, class T>
struct Arg {
  // The exact spelling the page has to use, as in "playId" or "mfaToken", and not that of a C++
  // variable. It is a constant of the type and takes no room in the decoded values. For Arg,
  // `type` and `value_type` are the same: the body receives a plain T with no way to see a missing
  // value.
  static constexpr std::string_view key = K.view();
  using type = T;
  using value_type = T;
};
// Differs from Arg in `value_type` alone, which wraps T in an optional, while `type` remains the T
// that is found under the key. For Opt<"offline", bool> in account_device_alerts the body thus
// sees three cases: none, false and true. An absent key and an explicit null both give none, so a
// command that must tell these two apart cannot use Opt.
template <Name K, class T>
struct Opt {
  // Has the same name and type as the constant in Arg, so generic code can read the key of a page
  // parameter without asking which of the two it is.
  static constexpr std::string_view key = K.view();
  using type = T;
  using value_type = std::optional<T>;
};

// The form of a command's own failures.
struct TextErrors {
  using type = std::string;
};
// The failure is then a record with a status and a detail instead of bare text. The form is chosen
// for each row and not for a family of names: forward_start fails with an AccountError but
// forward_stop with text, and account_sso_cancel uses text although its neighbours do not. A
// caller has to look at the row to know which one to expect.
struct AccountErrors {
  using type = AccountError;
};

// A pure type: no object of it is needed, and all it offers is constants and aliases. The
// parameters are a pack, so a command without any, such as force_ac, simply ends after its error
// form. Their order is part of the contract with the body. connect lists App, State and a string,
// so its Values is a tuple of an AppHandle, a shared pointer to the state and a std::string;
// swapping two of them in the row means changing the body as well.
template <Name N, Kind K, class Errors, class... Params>
struct Row {
  // Refers to the text held in the template argument, so it needs no storage of its own that could
  // go away. The text is repeated by hand next to the alias, and nothing ties the two together:
  // the page calls by this text, while C++ code uses the alias.
  static constexpr std::string_view name = N.view();
  // A constant of the row, so code that handles rows generically can choose between the two kinds
  // with `if constexpr`, before anything runs.
  static constexpr Kind kind = K;
  using Error = typename Errors::type;
  using Params_ = std::tuple<Params...>;
  // The decoded values, in declared order, as the body receives them.
  using Values = std::tuple<typename Params::value_type...>;
};

// A row by its position in one lookup: each row is a base class tagged with
// its index, found by deduction. An element of a long tuple costs a chain of
// instantiations as long as its index, for every index used.
namespace row_slots {
// Empty apart from the alias, so it costs nothing at run time. The index makes each base a
// distinct type, which inheritance needs: a class cannot have the same direct base twice, and
// without the index a repeated T would be refused. It is also what the lookup matches on.
template <std::size_t I, class T>
struct Slot {
  using type = T;
};
// Declared without a body, as only the form with an index_sequence in front makes sense. Any other
// first argument names an incomplete type and fails to compile where it is used.
template <class Seq, class... T>
struct Slots;
// Both packs are expanded in step, so three rows A, B and C with the sequence 0, 1, 2 inherit from
// Slot<0, A>, Slot<1, B> and Slot<2, C>. The packs must have the same length, or the expansion
// does not compile; RowList makes sure of that by building the sequence from the rows themselves.
template <std::size_t... I, class... T>
struct Slots<std::index_sequence<I...>, T...> : Slot<I, T>... {};
// Only its return type is used, inside decltype, so it needs no definition and is never called.
// The caller gives I, and the compiler deduces T by converting the argument to the one base with
// that index. With the rows A, B and C, slot_at<1> can match only Slot<1, B>, so T is B. An index
// past the end matches no base and is a compile error.
template <std::size_t I, class T>
Slot<I, T> slot_at(const Slot<I, T>&);
}  // namespace row_slots

// Carries the rows as a pack and holds no data except constants. Position in the pack is the row's
// index throughout, so inserting a row shifts the index of each one behind it. An index is
// therefore good within one build and should not be stored or sent elsewhere as the identity of a
// command; the name serves for that.
template <class... Rows>
struct RowList {
  // Taken from the pack, so it cannot fall out of step with the list. It is the length of `names`
  // and the first index that is not valid.
  static constexpr std::size_t size = sizeof...(Rows);
  // Built from the same pack in the same order as the slots, so names[i] is the name of at<i>.
  // This is what allows a search over plain strings to stand in for a search over types. The array
  // has one fixed element type for all rows, so it can be walked with an ordinary loop.
  static constexpr std::array<std::string_view, size> names{Rows::name...};
  using Slots = row_slots::Slots<std::index_sequence_for<Rows...>, Rows...>;
  template <std::size_t I>
  using at = typename decltype(row_slots::slot_at<I>(std::declval<const Slots&>()))::type;
};

// ---------------------------------------------------------------- the rows

namespace rows {
using account_agent_activity = Row<"account_agent_activity", Kind::Async, AccountErrors, App>;
using account_agents = Row<"account_agents", Kind::Async, AccountErrors, App>;
using account_alerts = Row<"account_alerts", Kind::Async, AccountErrors, App>;
using account_change_password = Row<"account_change_password", Kind::Async, AccountErrors, App, Arg<"current", std::string>, Arg<"new", std::string>>;
using account_data_all = Row<"account_data_all", Kind::Async, AccountErrors, App>;
using account_data_get = Row<"account_data_get", Kind::Async, AccountErrors, App, Arg<"key", std::string>>;
using account_data_put = Row<"account_data_put", Kind::Async, AccountErrors, App, Arg<"key", std::string>, Arg<"value", json::Value>, Opt<"baseVersion", std::int64_t>>;
using account_device_alerts = Row<"account_device_alerts", Kind::Async, AccountErrors, App, Arg<"id", std::string>, Opt<"offline", bool>, Opt<"disk", bool>>;
using account_devices = Row<"account_devices", Kind::Async, AccountErrors, App>;
using account_forget_unlock_password = Row<"account_forget_unlock_password", Kind::Async, AccountErrors, App>;
using account_guest_leave = Row<"account_guest_leave", Kind::Async, AccountErrors, App>;
using account_guest_machines = Row<"account_guest_machines", Kind::Async, AccountErrors, App>;
using account_guest_remove_account = Row<"account_guest_remove_account", Kind::Async, AccountErrors, App, Arg<"userId", std::string>>;
using account_guest_set_password = Row<"account_guest_set_password", Kind::Async, AccountErrors, App, Arg<"password", std::string>>;
using account_guest_start = Row<"account_guest_start", Kind::Async, AccountErrors, App, Arg<"server", std::string>>;
using account_kvm_allow_agent = Row<"account_kvm_allow_agent", Kind::Async, AccountErrors, App, Arg<"id", std::string>, Arg<"allow", bool>>;
using account_link_guest = Row<"account_link_guest", Kind::Async, AccountErrors, App, Arg<"id", std::string>>;
using account_login = Row<"account_login", Kind::Async, AccountErrors, App, Arg<"server", std::string>, Arg<"email", std::string>, Arg<"password", std::string>>;
using account_login_code = Row<"account_login_code", Kind::Async, AccountErrors, App, Arg<"server", std::string>, Arg<"mfaToken", std::string>, Arg<"code", std::string>, Arg<"password", std::string>>;
using account_logout = Row<"account_logout", Kind::Async, AccountErrors, App>;
using account_org_call = Row<"account_org_call", Kind::Async, AccountErrors, App, Arg<"method", std::string>, Arg<"path", std::string>, Opt<"body", json::Value>>;
using account_presence = Row<"account_presence", Kind::Async, AccountErrors, App, Arg<"ids", Strings>>;
using account_remove_device = Row<"account_remove_device", Kind::Async, AccountErrors, App, Arg<"id", std::string>>;
using account_rename_device = Row<"account_rename_device", Kind::Async, AccountErrors, App, Arg<"id", std::string>, Arg<"name", std::string>>;
using account_revoke_agent = Row<"account_revoke_agent", Kind::Async, AccountErrors, App, Arg<"id", std::string>>;
using account_scripts_call = Row<"account_scripts_call", Kind::Async, AccountErrors, App, Arg<"method", std::string>, Arg<"path", std::string>, Opt<"body", json::Value>>;
using account_set_allow_agent = Row<"account_set_allow_agent", Kind::Async, AccountErrors, App, Arg<"allow", bool>>;
using account_set_allow_shell = Row<"account_set_allow_shell", Kind::Async, AccountErrors, App, Arg<"allow", bool>>;
using account_set_name = Row<"account_set_name", Kind::Async, AccountErrors, App, Arg<"name", std::string>>;
using account_set_unlock_password = Row<"account_set_unlock_password", Kind::Async, AccountErrors, App, Arg<"password", std::string>>;
using account_shared_devices = Row<"account_shared_devices", Kind::Async, AccountErrors, App>;
using account_signup = Row<"account_signup", Kind::Async, AccountErrors, App, Arg<"server", std::string>, Arg<"email", std::string>, Arg<"password", std::string>, Arg<"name", std::string>>;
using account_sso_cancel = Row<"account_sso_cancel", Kind::Async, TextErrors>;
using account_sso_discover = Row<"account_sso_discover", Kind::Async, AccountErrors, Arg<"server", std::string>, Arg<"email", std::string>>;
using account_sso_login = Row<"account_sso_login", Kind::Async, AccountErrors, App, Arg<"server", std::string>, Arg<"email", std::string>>;
using account_status = Row<"account_status", Kind::Async, AccountErrors, App>;
using account_ui_task_cancel = Row<"account_ui_task_cancel", Kind::Sync, TextErrors, Arg<"taskId", std::string>>;
using account_ui_task_status = Row<"account_ui_task_status", Kind::Sync, TextErrors>;
using account_unlink_guest = Row<"account_unlink_guest", Kind::Async, AccountErrors, App, Arg<"id", std::string>>;
using account_vault_reset = Row<"account_vault_reset", Kind::Async, AccountErrors, App, Arg<"password", std::string>>;
using account_vault_unlock = Row<"account_vault_unlock", Kind::Async, AccountErrors, App, Arg<"password", std::string>>;
using account_wake_device = Row<"account_wake_device", Kind::Async, AccountErrors, App, Arg<"id", std::string>>;
using annot_clear_session = Row<"annot_clear_session", Kind::Sync, TextErrors, Arg<"sid", std::uint64_t>>;
using annot_send = Row<"annot_send", Kind::Sync, TextErrors, State, Arg<"id", std::uint64_t>, Arg<"msg", wire::AnnotMsg>>;
using annot_sessions = Row<"annot_sessions", Kind::Sync, TextErrors>;
using app_memory = Row<"app_memory", Kind::Async, TextErrors>;
using auto_connect_target = Row<"auto_connect_target", Kind::Sync, TextErrors, App>;
using available_encoders = Row<"available_encoders", Kind::Async, TextErrors, App>;
using box_add = Row<"box_add", Kind::Async, TextErrors, App, State, Arg<"host", bool>, Arg<"id", std::uint64_t>, Arg<"paths", Strings>>;
using box_get = Row<"box_get", Kind::Async, TextErrors, App, Arg<"host", bool>, Arg<"id", std::uint64_t>, Arg<"item", std::uint32_t>>;
using box_remove = Row<"box_remove", Kind::Async, TextErrors, App, Arg<"host", bool>, Arg<"id", std::uint64_t>, Arg<"item", std::uint32_t>>;
using box_state = Row<"box_state", Kind::Async, TextErrors, Arg<"host", bool>, Arg<"id", std::uint64_t>>;
using camera_start = Row<"camera_start", Kind::Async, TextErrors, App, State, Arg<"id", std::uint64_t>>;
using camera_stop = Row<"camera_stop", Kind::Async, TextErrors, State, Arg<"id", std::uint64_t>>;
using chat_log = Row<"chat_log", Kind::Async, TextErrors, State>;
using clip_cancel = Row<"clip_cancel", Kind::Sync, TextErrors, Arg<"id", std::uint64_t>>;
using clip_take = Row<"clip_take", Kind::Async, TextErrors, App, Arg<"id", std::uint64_t>, Arg<"clip", std::uint32_t>, Arg<"mode", std::string>>;
using close_session_window = Row<"close_session_window", Kind::Sync, TextErrors, App, Win, Arg<"id", std::uint64_t>>;
using confine_pointer = Row<"confine_pointer", Kind::Async, TextErrors, App, Win, Arg<"on", bool>>;
using connect = Row<"connect", Kind::Async, TextErrors, App, State, Arg<"target", std::string>>;
using controllers = Row<"controllers", Kind::Async, TextErrors>;
using deep_link_take = Row<"deep_link_take", Kind::Sync, TextErrors>;
using default_ui_hwaccel = Row<"default_ui_hwaccel", Kind::Sync, TextErrors>;
using detach_session = Row<"detach_session", Kind::Async, TextErrors, App, Win, State, Arg<"id", std::uint64_t>, Arg<"payload", json::Value>>;
using detached_session = Row<"detached_session", Kind::Async, TextErrors, Win, Arg<"id", std::uint64_t>>;
using device_user_name = Row<"device_user_name", Kind::Sync, TextErrors>;
using disconnect_all_peers = Row<"disconnect_all_peers", Kind::Async, TextErrors, State>;
using disconnect_peer = Row<"disconnect_peer", Kind::Async, TextErrors, State, Arg<"sid", std::uint64_t>>;
using drag_caps = Row<"drag_caps", Kind::Sync, TextErrors>;
using drag_out = Row<"drag_out", Kind::Async, TextErrors, App, Arg<"id", std::uint64_t>>;
using drag_out_cancel = Row<"drag_out_cancel", Kind::Async, TextErrors, Arg<"id", std::uint64_t>, Arg<"release", bool>>;
using drag_out_end = Row<"drag_out_end", Kind::Async, TextErrors, Arg<"id", std::uint64_t>, Arg<"seq", std::uint32_t>, Arg<"dropped", bool>, Arg<"release", bool>>;
using drop_files = Row<"drop_files", Kind::Async, TextErrors, App, Arg<"id", std::uint64_t>, Arg<"paths", Strings>, Arg<"x", double>, Arg<"y", double>>;
using force_ac = Row<"force_ac", Kind::Sync, TextErrors>;
using forget_peer = Row<"forget_peer", Kind::Async, TextErrors, App, State, Arg<"id", std::string>>;
using forward_open = Row<"forward_open", Kind::Async, AccountErrors, Arg<"key", std::string>>;
using forward_start = Row<"forward_start", Kind::Async, AccountErrors, App, Arg<"deviceId", std::string>, Arg<"service", std::string>, Arg<"label", std::string>>;
using forward_stop = Row<"forward_stop", Kind::Async, TextErrors, App, Arg<"key", std::string>>;
using forwards_list = Row<"forwards_list", Kind::Async, TextErrors>;
using fs_get = Row<"fs_get", Kind::Async, TextErrors, State, Arg<"id", std::uint64_t>, Arg<"path", std::string>>;
using fs_list = Row<"fs_list", Kind::Async, TextErrors, State, Arg<"id", std::uint64_t>, Arg<"path", std::string>>;
using get_config = Row<"get_config", Kind::Async, TextErrors, State>;
using go_online = Row<"go_online", Kind::Async, TextErrors, App, State>;
using host_recordings = Row<"host_recordings", Kind::Sync, TextErrors>;
using host_restart = Row<"host_restart", Kind::Async, TextErrors, State, Arg<"id", std::uint64_t>>;
using host_send_chat = Row<"host_send_chat", Kind::Async, TextErrors, State, Arg<"sid", std::uint64_t>, Arg<"text", std::string>>;
using host_window_list = Row<"host_window_list", Kind::Async, TextErrors, State, Arg<"id", std::uint64_t>>;
using input_button = Row<"input_button", Kind::Async, TextErrors, State, Arg<"id", std::uint64_t>, Arg<"button", std::uint8_t>, Arg<"down", bool>>;
using input_char = Row<"input_char", Kind::Async, TextErrors, State, Arg<"id", std::uint64_t>, Arg<"ch", std::string>>;
using input_key = Row<"input_key", Kind::Async, TextErrors, State, Arg<"id", std::uint64_t>, Arg<"code", std::uint32_t>, Arg<"down", bool>>;
using input_pointer = Row<"input_pointer", Kind::Async, TextErrors, State, Arg<"id", std::uint64_t>, Arg<"x", double>, Arg<"y", double>>;
using input_scroll = Row<"input_scroll", Kind::Async, TextErrors, State, Arg<"id", std::uint64_t>, Arg<"dx", double>, Arg<"dy", double>>;
using kbd_capture_area = Row<"kbd_capture_area", Kind::Sync, TextErrors, Win, Arg<"x", double>, Arg<"y", double>, Arg<"w", double>, Arg<"h", double>>;
using kbd_capture_pointer = Row<"kbd_capture_pointer", Kind::Sync, TextErrors, Win, Arg<"inside", bool>>;
using kbd_capture_start = Row<"kbd_capture_start", Kind::Async, TextErrors, App, Win, State, Arg<"id", std::uint64_t>, Arg<"mouse", bool>>;
using kbd_capture_stop = Row<"kbd_capture_stop", Kind::Async, TextErrors, Win, Opt<"id", std::uint64_t>>;
using kbd_engage = Row<"kbd_engage", Kind::Sync, TextErrors, App, Win>;
using kvm_add = Row<"kvm_add", Kind::Async, AccountErrors, App, Arg<"address", std::string>, Arg<"user", std::string>, Arg<"password", std::string>, Arg<"name", std::string>, Opt<"allowAgent", bool>>;
using lan_devices = Row<"lan_devices", Kind::Async, TextErrors, State>;
using list_audio_sources = Row<"list_audio_sources", Kind::Async, TextErrors, App>;
using list_connections = Row<"list_connections", Kind::Async, TextErrors, State>;
using list_input_devices = Row<"list_input_devices", Kind::Async, TextErrors>;
using local_caps = Row<"local_caps", Kind::Sync, TextErrors, State>;
using local_ip = Row<"local_ip", Kind::Async, TextErrors>;
using local_ls = Row<"local_ls", Kind::Async, TextErrors, Arg<"path", std::string>>;
using log_dir_path = Row<"log_dir_path", Kind::Async, TextErrors>;
using mac_service_open_settings = Row<"mac_service_open_settings", Kind::Sync, TextErrors>;
using mac_service_set = Row<"mac_service_set", Kind::Async, AccountErrors, App, Arg<"on", bool>>;
using mac_video_base = Row<"mac_video_base", Kind::Sync, TextErrors, App, Win, Arg<"r", std::uint8_t>, Arg<"g", std::uint8_t>, Arg<"b", std::uint8_t>>;
using mac_video_rect = Row<"mac_video_rect", Kind::Sync, TextErrors, App, Win, Arg<"id", std::uint64_t>, Arg<"screen", Quad>, Arg<"video", Quad>>;
using machine_access_set = Row<"machine_access_set", Kind::Async, AccountErrors, App, Arg<"on", bool>>;
using machine_access_status = Row<"machine_access_status", Kind::Async, TextErrors, App>;
using mic_start = Row<"mic_start", Kind::Async, TextErrors, App, State, Arg<"id", std::uint64_t>>;
using mic_stop = Row<"mic_stop", Kind::Async, TextErrors, State, Arg<"id", std::uint64_t>>;
using native_view_rect = Row<"native_view_rect", Kind::Sync, TextErrors, App, Win, State, Arg<"id", std::uint64_t>, Arg<"x", std::int32_t>, Arg<"y", std::int32_t>, Arg<"w", std::int32_t>, Arg<"h", std::int32_t>>;
using new_password = Row<"new_password", Kind::Async, TextErrors, State>;
using node_port = Row<"node_port", Kind::Sync, TextErrors, State>;
using open_files_window = Row<"open_files_window", Kind::Async, TextErrors, App, Arg<"id", std::uint64_t>, Arg<"peer", std::string>>;
using open_log_dir = Row<"open_log_dir", Kind::Async, TextErrors>;
using open_permission_settings = Row<"open_permission_settings", Kind::Async, TextErrors, Arg<"kind", std::string>>;
using open_received_dir = Row<"open_received_dir", Kind::Async, TextErrors>;
using open_terminal_window = Row<"open_terminal_window", Kind::Async, TextErrors, App, Arg<"id", std::uint64_t>, Arg<"peer", std::string>>;
using peer_password_ids = Row<"peer_password_ids", Kind::Async, TextErrors, App>;
using peer_password_move = Row<"peer_password_move", Kind::Async, TextErrors, App, Arg<"from", std::string>, Arg<"to", std::string>>;
using peer_password_remove = Row<"peer_password_remove", Kind::Async, TextErrors, App, Arg<"id", std::string>>;
using peer_password_set = Row<"peer_password_set", Kind::Async, TextErrors, App, Arg<"id", std::string>, Arg<"password", std::string>>;
using permissions_status = Row<"permissions_status", Kind::Async, TextErrors, App>;
using pick_files = Row<"pick_files", Kind::Async, TextErrors, App>;
using play_view_only = Row<"play_view_only", Kind::Sync, TextErrors, State, Arg<"id", std::uint64_t>>;
using port_mapping_status = Row<"port_mapping_status", Kind::Sync, TextErrors, State>;
using privacy_set = Row<"privacy_set", Kind::Async, TextErrors, State, Arg<"id", std::uint64_t>, Arg<"on", bool>>;
using read_clipboard_text = Row<"read_clipboard_text", Kind::Sync, TextErrors>;
using reattach_session = Row<"reattach_session", Kind::Async, TextErrors, App, Win, Arg<"id", std::uint64_t>, Arg<"payload", json::Value>>;
using record_start = Row<"record_start", Kind::Async, TextErrors, App, State, Arg<"id", std::uint64_t>, Opt<"peerName", std::string>, Opt<"peerId", std::string>>;
using record_status_cmd = Row<"record_status_cmd", Kind::Sync, TextErrors, Arg<"id", std::uint64_t>>;
using record_stop = Row<"record_stop", Kind::Async, TextErrors, App, Arg<"id", std::uint64_t>>;
using recording_reveal = Row<"recording_reveal", Kind::Sync, TextErrors, App, Arg<"path", std::string>>;
using render_banner = Row<"render_banner", Kind::Async, TextErrors, State, Arg<"id", std::uint64_t>, Arg<"text", std::string>>;
using render_hint = Row<"render_hint", Kind::Async, TextErrors, State, Arg<"id", std::uint64_t>, Arg<"kind", std::string>>;
using render_toast = Row<"render_toast", Kind::Async, TextErrors, State, Arg<"id", std::uint64_t>, Arg<"text", std::string>>;
using request_permission = Row<"request_permission", Kind::Async, TextErrors, App, Arg<"kind", std::string>>;
using request_play_keyframe = Row<"request_play_keyframe", Kind::Async, TextErrors, State, Arg<"id", std::uint64_t>>;
using respond_request = Row<"respond_request", Kind::Async, TextErrors, State, Arg<"id", std::uint64_t>, Arg<"allow", bool>, Arg<"viewOnly", bool>>;
using reverse_play = Row<"reverse_play", Kind::Async, TextErrors, State, Arg<"id", std::uint64_t>, Arg<"myId", std::string>>;
using self_avatar = Row<"self_avatar", Kind::Async, TextErrors, App, State>;
using self_update_possible = Row<"self_update_possible", Kind::Sync, TextErrors>;
using send_chat = Row<"send_chat", Kind::Async, TextErrors, State, Arg<"id", std::uint64_t>, Arg<"text", std::string>>;
using send_clipboard = Row<"send_clipboard", Kind::Async, TextErrors, State, Arg<"id", std::uint64_t>, Arg<"text", std::string>>;
using send_file = Row<"send_file", Kind::Async, TextErrors, App, State, Arg<"id", std::uint64_t>, Arg<"name", std::string>, Arg<"data", FileData>>;
using send_file_path = Row<"send_file_path", Kind::Async, TextErrors, App, State, Arg<"id", std::uint64_t>, Arg<"path", std::string>>;
using session_link_create = Row<"session_link_create", Kind::Async, TextErrors, App, Arg<"expiresIn", std::uint64_t>, Arg<"ask", bool>>;
using session_link_list = Row<"session_link_list", Kind::Async, TextErrors, App>;
using session_link_resolve = Row<"session_link_resolve", Kind::Async, TextErrors, App, Arg<"id", std::string>>;
using session_link_revoke = Row<"session_link_revoke", Kind::Async, TextErrors, App, Arg<"id", std::string>>;
using session_password = Row<"session_password", Kind::Async, TextErrors, State>;
using set_active_session = Row<"set_active_session", Kind::Async, TextErrors, Win, State, Arg<"playId", std::uint64_t>>;
using set_app_drag_area = Row<"set_app_drag_area", Kind::Async, TextErrors, App, Opt<"rect", Quad>>;
using set_config = Row<"set_config", Kind::Async, TextErrors, App, State, Arg<"config", core::config::Config>>;
using set_controller_emulation = Row<"set_controller_emulation", Kind::Async, TextErrors, State, Arg<"map", StringMap>>;
using set_controller_lock = Row<"set_controller_lock", Kind::Async, TextErrors, Arg<"uuid", std::string>, Arg<"playId", std::uint64_t>, Arg<"locked", bool>>;
using set_controller_order = Row<"set_controller_order", Kind::Async, TextErrors, State, Arg<"order", Strings>>;
using set_controller_rumble = Row<"set_controller_rumble", Kind::Async, TextErrors, Arg<"map", StringMap>>;
using set_disabled_controllers = Row<"set_disabled_controllers", Kind::Async, TextErrors, Arg<"uuids", Strings>>;
using set_drag_areas = Row<"set_drag_areas", Kind::Sync, TextErrors, Win, Arg<"areas", Rects>, Arg<"holes", Rects>>;
using set_frame_pacing = Row<"set_frame_pacing", Kind::Async, TextErrors, State, Arg<"id", std::uint64_t>, Arg<"on", bool>>;
using set_kbm_lock = Row<"set_kbm_lock", Kind::Async, TextErrors, Arg<"devKey", std::string>, Arg<"playId", std::uint64_t>, Arg<"locked", bool>>;
using set_pane_count = Row<"set_pane_count", Kind::Async, TextErrors, State, Arg<"count", std::uint64_t>>;
using set_play_adapt = Row<"set_play_adapt", Kind::Async, TextErrors, App, State, Arg<"id", std::uint64_t>, Arg<"w", std::uint32_t>, Arg<"h", std::uint32_t>, Arg<"on", bool>>;
using set_play_audio = Row<"set_play_audio", Kind::Async, TextErrors, State, Arg<"id", std::uint64_t>, Arg<"transmit", bool>, Arg<"mute", bool>>;
using set_play_bitrate = Row<"set_play_bitrate", Kind::Async, TextErrors, State, Arg<"id", std::uint64_t>, Arg<"kbps", std::uint32_t>>;
using set_play_codec = Row<"set_play_codec", Kind::Async, TextErrors, App, State, Arg<"id", std::uint64_t>, Arg<"codec", std::string>>;
using set_play_encoder = Row<"set_play_encoder", Kind::Async, TextErrors, App, State, Arg<"id", std::uint64_t>, Arg<"encoder", std::string>>;
using set_play_fps = Row<"set_play_fps", Kind::Async, TextErrors, State, Arg<"id", std::uint64_t>, Arg<"fps", std::uint32_t>>;
using set_play_monitor = Row<"set_play_monitor", Kind::Async, TextErrors, App, State, Arg<"id", std::uint64_t>, Arg<"displayIdx", std::uint32_t>>;
using set_play_quality = Row<"set_play_quality", Kind::Async, TextErrors, State, Arg<"id", std::uint64_t>, Arg<"quality", std::string>>;
using set_play_resolution = Row<"set_play_resolution", Kind::Async, TextErrors, State, Arg<"id", std::uint64_t>, Arg<"width", std::uint32_t>, Arg<"height", std::uint32_t>>;
using set_play_window = Row<"set_play_window", Kind::Async, TextErrors, App, State, Arg<"id", std::uint64_t>, Opt<"hwnd", std::int64_t>>;
using set_stream_settings = Row<"set_stream_settings", Kind::Async, TextErrors, State, Arg<"cfg", state::StreamSettings>>;
using set_tray = Row<"set_tray", Kind::Sync, TextErrors, State, Arg<"enabled", bool>>;
using set_view_only = Row<"set_view_only", Kind::Async, TextErrors, App, State, Arg<"sid", std::uint64_t>, Arg<"on", bool>>;
using set_window_fullscreen = Row<"set_window_fullscreen", Kind::Sync, TextErrors, Win, State, Arg<"on", bool>>;
using start_remote_play = Row<"start_remote_play", Kind::Async, TextErrors, App, State, Arg<"target", std::string>, Arg<"port", std::uint16_t>, Arg<"codec", std::string>, Arg<"encoder", std::string>, Arg<"gamepad", bool>, Arg<"gameMode", bool>, Opt<"quality", std::string>, Arg<"touchpadAsMouse", bool>, Opt<"displayIdx", std::uint32_t>, Opt<"windowHwnd", std::int64_t>, Opt<"password", std::string>, Opt<"linkId", std::string>>;
using stop_stream = Row<"stop_stream", Kind::Async, TextErrors, App, State, Arg<"id", std::uint64_t>>;
using submit_password = Row<"submit_password", Kind::Async, TextErrors, State, Arg<"req", std::uint64_t>, Opt<"password", std::string>>;
using terminal_close = Row<"terminal_close", Kind::Sync, TextErrors, State, Arg<"id", std::uint64_t>, Arg<"term", std::uint32_t>>;
using terminal_consumed = Row<"terminal_consumed", Kind::Sync, TextErrors, State, Arg<"id", std::uint64_t>, Arg<"term", std::uint32_t>, Arg<"n", std::uint64_t>>;
using terminal_input = Row<"terminal_input", Kind::Sync, TextErrors, State, Arg<"id", std::uint64_t>, Arg<"term", std::uint32_t>, Arg<"data", std::string>>;
using terminal_open = Row<"terminal_open", Kind::Sync, TextErrors, State, Arg<"id", std::uint64_t>, Arg<"cols", std::uint16_t>, Arg<"rows", std::uint16_t>>;
using terminal_resize = Row<"terminal_resize", Kind::Sync, TextErrors, State, Arg<"id", std::uint64_t>, Arg<"term", std::uint32_t>, Arg<"cols", std::uint16_t>, Arg<"rows", std::uint16_t>>;
using terminal_session_open_screen = Row<"terminal_session_open_screen", Kind::Sync, TextErrors, App, Arg<"id", std::uint64_t>>;
using terminal_session_retry = Row<"terminal_session_retry", Kind::Async, TextErrors, App, Arg<"id", std::uint64_t>, Opt<"password", std::string>>;
using terminal_session_start = Row<"terminal_session_start", Kind::Async, TextErrors, App, Arg<"target", std::string>, Arg<"name", std::string>, Opt<"password", std::string>>;
using terminal_session_state = Row<"terminal_session_state", Kind::Sync, TextErrors, Arg<"id", std::uint64_t>>;
using terminal_session_stop = Row<"terminal_session_stop", Kind::Sync, TextErrors, App, Arg<"id", std::uint64_t>>;
using test_controller_rumble = Row<"test_controller_rumble", Kind::Async, TextErrors, Arg<"uuid", std::string>>;
using tunnel_add = Row<"tunnel_add", Kind::Async, AccountErrors, App, Arg<"label", std::string>, Arg<"target", std::string>, Arg<"rewriteHost", bool>, Opt<"name", std::string>>;
using tunnel_edit = Row<"tunnel_edit", Kind::Async, AccountErrors, App, Arg<"id", std::string>, Arg<"label", std::string>, Arg<"target", std::string>, Arg<"rewriteHost", bool>, Opt<"name", std::string>>;
using tunnel_log = Row<"tunnel_log", Kind::Async, AccountErrors, App, Arg<"id", std::string>>;
using tunnel_remove = Row<"tunnel_remove", Kind::Async, AccountErrors, App, Arg<"id", std::string>>;
using tunnel_set_enabled = Row<"tunnel_set_enabled", Kind::Async, AccountErrors, App, Arg<"id", std::string>, Arg<"enabled", bool>>;
using tunnels_list = Row<"tunnels_list", Kind::Async, AccountErrors, App>;
using tunnels_service_set = Row<"tunnels_service_set", Kind::Async, TextErrors, App, Arg<"on", bool>>;
using ui_log = Row<"ui_log", Kind::Sync, TextErrors, Win, Arg<"level", std::string>, Arg<"msg", std::string>>;
using webview_sw_painted = Row<"webview_sw_painted", Kind::Sync, TextErrors>;
using window_button_layout = Row<"window_button_layout", Kind::Sync, TextErrors>;
using write_clipboard_text = Row<"write_clipboard_text", Kind::Sync, TextErrors, Arg<"text", std::string>>;

using All = RowList<account_agent_activity, account_agents, account_alerts, account_change_password, account_data_all, account_data_get, account_data_put, account_device_alerts, account_devices, account_forget_unlock_password, account_guest_leave, account_guest_machines, account_guest_remove_account, account_guest_set_password, account_guest_start, account_kvm_allow_agent, account_link_guest, account_login, account_login_code, account_logout, account_org_call, account_presence, account_remove_device, account_rename_device, account_revoke_agent, account_scripts_call, account_set_allow_agent, account_set_allow_shell, account_set_name, account_set_unlock_password, account_shared_devices, account_signup, account_sso_cancel, account_sso_discover, account_sso_login, account_status, account_ui_task_cancel, account_ui_task_status, account_unlink_guest, account_vault_reset, account_vault_unlock, account_wake_device, annot_clear_session, annot_send, annot_sessions, app_memory, auto_connect_target, available_encoders, box_add, box_get, box_remove, box_state, camera_start, camera_stop, chat_log, clip_cancel, clip_take, close_session_window, confine_pointer, connect, controllers, deep_link_take, default_ui_hwaccel, detach_session, detached_session, device_user_name, disconnect_all_peers, disconnect_peer, drag_caps, drag_out, drag_out_cancel, drag_out_end, drop_files, force_ac, forget_peer, forward_open, forward_start, forward_stop, forwards_list, fs_get, fs_list, get_config, go_online, host_recordings, host_restart, host_send_chat, host_window_list, input_button, input_char, input_key, input_pointer, input_scroll, kbd_capture_area, kbd_capture_pointer, kbd_capture_start, kbd_capture_stop, kbd_engage, kvm_add, lan_devices, list_audio_sources, list_connections, list_input_devices, local_caps, local_ip, local_ls, log_dir_path, mac_service_open_settings, mac_service_set, mac_video_base, mac_video_rect, machine_access_set, machine_access_status, mic_start, mic_stop, native_view_rect, new_password, node_port, open_files_window, open_log_dir, open_permission_settings, open_received_dir, open_terminal_window, peer_password_ids, peer_password_move, peer_password_remove, peer_password_set, permissions_status, pick_files, play_view_only, port_mapping_status, privacy_set, read_clipboard_text, reattach_session, record_start, record_status_cmd, record_stop, recording_reveal, render_banner, render_hint, render_toast, request_permission, request_play_keyframe, respond_request, reverse_play, self_avatar, self_update_possible, send_chat, send_clipboard, send_file, send_file_path, session_link_create, session_link_list, session_link_resolve, session_link_revoke, session_password, set_active_session, set_app_drag_area, set_config, set_controller_emulation, set_controller_lock, set_controller_order, set_controller_rumble, set_disabled_controllers, set_drag_areas, set_frame_pacing, set_kbm_lock, set_pane_count, set_play_adapt, set_play_audio, set_play_bitrate, set_play_codec, set_play_encoder, set_play_fps, set_play_monitor, set_play_quality, set_play_resolution, set_play_window, set_stream_settings, set_tray, set_view_only, set_window_fullscreen, start_remote_play, stop_stream, submit_password, terminal_close, terminal_consumed, terminal_input, terminal_open, terminal_resize, terminal_session_open_screen, terminal_session_retry, terminal_session_start, terminal_session_state, terminal_session_stop, test_controller_rumble, tunnel_add, tunnel_edit, tunnel_log, tunnel_remove, tunnel_set_enabled, tunnels_list, tunnels_service_set, ui_log, webview_sw_painted, window_button_layout, write_clipboard_text>;
}  // namespace rows

// Valid row indexes run from 0 to kCommandCount - 1, so an array of this length has one place for
// each row. It counts what stands in All, so an alias that was not added there is not included.
inline constexpr std::size_t kCommandCount = rows::All::size;

// The row's position in the table, found by its name in one constant
// evaluation: a walk over the rows' types would instantiate a function per
// row passed, for every row used, in every unit that registers bodies.
template <class R>
constexpr std::size_t row_index() {
  // The lambda is called on the spot and its result initialises a constexpr variable, which forces
  // the search to run while compiling. A plain local variable would not do: `i` is used below in
  // static_assert and as a template argument, and both need a constant.
  constexpr std::size_t i = [] {
    // Counts up until the name matches. For account_agents, names[0] is "account_agent_activity"
    // and differs, names[1] matches, and the result is 1. The bound is tested before the array is
    // read, so names[size] is never touched. The walk starts at the front and compares for
    // equality, so it does not depend on the order of the rows.
    std::size_t k = 0;
    while (k < rows::All::size && rows::All::names[k] != R::name) ++k;
    // When no name matched, this equals `size`, which no real row has as its index. The first
    // assertion below relies on that.
    return k;
  }();
  // Turns the not-found result into a compile error at the place that used the row, for instance
  // when an alias was written but not added to All. Without it a body could be tied to an index
  // one past the last row.
  static_assert(i < rows::All::size, "not a row of the command table");
  // An equal name is not enough. Row<"connect", Kind::Sync, TextErrors> would find the index of
  // connect, although its kind and parameters differ from the table's, and a body typed from it
  // would not fit the values decoded there. The check also catches two different rows in All under
  // one name: the search stops at the first, so the second one fails here.
  static_assert(std::is_same_v<R, rows::All::at<i>>, "not a row of the command table");
  // Already a constant at this point, so a call made at run time does no searching. Being
  // constexpr, the function can itself be used as a template argument or an array index.
  return i;
}

// The row of a command name; none for a name not in the table. Exact bytes,
// case-sensitive, nothing trimmed; no allocation.
std::optional<std::size_t> find_command(std::string_view name);

}  // namespace kestrune::app::commands

namespace kestrune::core::json {

// Stands in core::json because a specialisation has to be declared in a namespace that encloses
// the primary template. It is in the same header as FileData, so that a unit able to name the type
// also sees this codec; it must be declared before the first use that would otherwise instantiate
// the general template. send_file is the row that takes a FileData.
template <>
struct Codec<app::commands::FileData> {
  // Fills one struct from either of the two forms, so a body does not need to know which one the
  // page used. It is only declared here, which keeps the parsing out of the units that include the
  // table.
  static bool read(Reader& r, app::commands::FileData& out);
  // Hands the bytes to the codec of Bytes, so the output has that codec's form even when the input
  // was Base64 text. `bad_text` is not written: a value marked with it would lose the mark on the
  // way out, and a reader of the result could not tell that the content had been refused.
  static void write(Writer& w, const app::commands::FileData& v) { Codec<app::commands::Bytes>::write(w, v.bytes); }
};

}  // namespace kestrune::core::json

