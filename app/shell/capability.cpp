/*
 * Decides which plug-in commands a window's page may call. The tables pair each plug-in's
 * permissions with commands, and the capability names permissions and window label patterns. The
 * compiler expands the capability into an array of grants sorted by command, so a misspelt
 * permission stops the build. At run time check_command finds a command's grants by binary search
 * and compares the window's label with their patterns through glob_match. command_authority hands
 * out the one constant authority that this is meant to run against.
 */
#include "app/shell/capability.hpp"

#include <algorithm>

namespace kestrune::app::shell {

namespace {

// --- the plug-ins' permission manifests ---

constexpr Permission kCorePathPermissions[] = {
    {"core:path:allow-basename", "plugin:path|basename"},
    {"core:path:allow-dirname", "plugin:path|dirname"},
    {"core:path:allow-extname", "plugin:path|extname"},
    {"core:path:allow-is-absolute", "plugin:path|is_absolute"},
    {"core:path:allow-join", "plugin:path|join"},
    {"core:path:allow-normalize", "plugin:path|normalize"},
    {"core:path:allow-resolve", "plugin:path|resolve"},
    {"core:path:allow-resolve-directory", "plugin:path|resolve_directory"},
};
// Names all eight path permissions. An id listed here has to stand in a manifest's permission
// table too, or command_of stops the build.
constexpr std::string_view kCorePathDefault[] = {
    "core:path:allow-basename",
    "core:path:allow-dirname",
    "core:path:allow-extname",
    "core:path:allow-is-absolute",
    "core:path:allow-join",
    "core:path:allow-normalize",
    "core:path:allow-resolve",
    "core:path:allow-resolve-directory",
};
// The bridge's page script calls these four commands for its emit, emitTo, listen and unlisten
// functions.
constexpr Permission kCoreEventPermissions[] = {
    {"core:event:allow-emit", "plugin:event|emit"},
    {"core:event:allow-emit-to", "plugin:event|emit_to"},
    {"core:event:allow-listen", "plugin:event|listen"},
    {"core:event:allow-unlisten", "plugin:event|unlisten"},
};
// Pages get these through core:default. Without the listen entry, the page script's listen would
// be refused and would take its handler out again.
constexpr std::string_view kCoreEventDefault[] = {
    "core:event:allow-emit",
    "core:event:allow-emit-to",
    "core:event:allow-listen",
    "core:event:allow-unlisten",
};
// The first 28 entries, up to title, are also in the default set. The eleven from close to
// unmaximize are not, and the capability has to name them one by one.
constexpr Permission kCoreWindowPermissions[] = {
    {"core:window:allow-activity-name", "plugin:window|activity_name"},
    {"core:window:allow-available-monitors", "plugin:window|available_monitors"},
    {"core:window:allow-current-monitor", "plugin:window|current_monitor"},
    {"core:window:allow-cursor-position", "plugin:window|cursor_position"},
    {"core:window:allow-get-all-windows", "plugin:window|get_all_windows"},
    {"core:window:allow-inner-position", "plugin:window|inner_position"},
    {"core:window:allow-inner-size", "plugin:window|inner_size"},
    {"core:window:allow-internal-toggle-maximize", "plugin:window|internal_toggle_maximize"},
    {"core:window:allow-is-always-on-top", "plugin:window|is_always_on_top"},
    {"core:window:allow-is-closable", "plugin:window|is_closable"},
    {"core:window:allow-is-decorated", "plugin:window|is_decorated"},
    {"core:window:allow-is-enabled", "plugin:window|is_enabled"},
    {"core:window:allow-is-focused", "plugin:window|is_focused"},
    {"core:window:allow-is-fullscreen", "plugin:window|is_fullscreen"},
    {"core:window:allow-is-maximizable", "plugin:window|is_maximizable"},
    {"core:window:allow-is-maximized", "plugin:window|is_maximized"},
    {"core:window:allow-is-minimizable", "plugin:window|is_minimizable"},
    {"core:window:allow-is-minimized", "plugin:window|is_minimized"},
    {"core:window:allow-is-resizable", "plugin:window|is_resizable"},
    {"core:window:allow-is-visible", "plugin:window|is_visible"},
    {"core:window:allow-monitor-from-point", "plugin:window|monitor_from_point"},
    {"core:window:allow-outer-position", "plugin:window|outer_position"},
    {"core:window:allow-outer-size", "plugin:window|outer_size"},
    {"core:window:allow-primary-monitor", "plugin:window|primary_monitor"},
    {"core:window:allow-scale-factor", "plugin:window|scale_factor"},
    {"core:window:allow-scene-identifier", "plugin:window|scene_identifier"},
    {"core:window:allow-theme", "plugin:window|theme"},
    {"core:window:allow-title", "plugin:window|title"},
    {"core:window:allow-close", "plugin:window|close"},
    {"core:window:allow-maximize", "plugin:window|maximize"},
    {"core:window:allow-minimize", "plugin:window|minimize"},
    {"core:window:allow-set-always-on-top", "plugin:window|set_always_on_top"},
    {"core:window:allow-set-focus", "plugin:window|set_focus"},
    {"core:window:allow-set-fullscreen", "plugin:window|set_fullscreen"},
    {"core:window:allow-set-theme", "plugin:window|set_theme"},
    {"core:window:allow-show", "plugin:window|show"},
    {"core:window:allow-start-dragging", "plugin:window|start_dragging"},
    {"core:window:allow-toggle-maximize", "plugin:window|toggle_maximize"},
    {"core:window:allow-unmaximize", "plugin:window|unmaximize"},
};
// Holds nothing from the second part of the table above: a page may call close, show or set_focus
// only because kCapabilityPermissions names them separately.
constexpr std::string_view kCoreWindowDefault[] = {
    "core:window:allow-activity-name",
    "core:window:allow-available-monitors",
    "core:window:allow-current-monitor",
    "core:window:allow-cursor-position",
    "core:window:allow-get-all-windows",
    "core:window:allow-inner-position",
    "core:window:allow-inner-size",
    "core:window:allow-internal-toggle-maximize",
    "core:window:allow-is-always-on-top",
    "core:window:allow-is-closable",
    "core:window:allow-is-decorated",
    "core:window:allow-is-enabled",
    "core:window:allow-is-focused",
    "core:window:allow-is-fullscreen",
    "core:window:allow-is-maximizable",
    "core:window:allow-is-maximized",
    "core:window:allow-is-minimizable",
    "core:window:allow-is-minimized",
    "core:window:allow-is-resizable",
    "core:window:allow-is-visible",
    "core:window:allow-monitor-from-point",
    "core:window:allow-outer-position",
    "core:window:allow-outer-size",
    "core:window:allow-primary-monitor",
    "core:window:allow-scale-factor",
    "core:window:allow-scene-identifier",
    "core:window:allow-theme",
    "core:window:allow-title",
};
// A permission added here is not granted by that alone; it also has to be listed in the default
// set or in the capability.
constexpr Permission kCoreWebviewPermissions[] = {
    {"core:webview:allow-get-all-webviews", "plugin:webview|get_all_webviews"},
    {"core:webview:allow-internal-toggle-devtools", "plugin:webview|internal_toggle_devtools"},
    {"core:webview:allow-webview-position", "plugin:webview|webview_position"},
    {"core:webview:allow-webview-size", "plugin:webview|webview_size"},
};
constexpr std::string_view kCoreWebviewDefault[] = {
    "core:webview:allow-get-all-webviews",
    "core:webview:allow-internal-toggle-devtools",
    "core:webview:allow-webview-position",
    "core:webview:allow-webview-size",
};
// Grants compare the whole command text, so register_listener here and the one of the notification
// plug-in are separate commands with separate permissions.
constexpr Permission kCoreAppPermissions[] = {
    {"core:app:allow-bundle-type", "plugin:app|bundle_type"},
    {"core:app:allow-identifier", "plugin:app|identifier"},
    {"core:app:allow-name", "plugin:app|name"},
    {"core:app:allow-register-listener", "plugin:app|register_listener"},
    {"core:app:allow-remove-listener", "plugin:app|remove_listener"},
    {"core:app:allow-supports-multiple-windows", "plugin:app|supports_multiple_windows"},
    {"core:app:allow-version", "plugin:app|version"},
    {"core:app:allow-shell-version", "plugin:app|shell_version"},
};
constexpr std::string_view kCoreAppDefault[] = {
    "core:app:allow-bundle-type",
    "core:app:allow-identifier",
    "core:app:allow-name",
    "core:app:allow-register-listener",
    "core:app:allow-remove-listener",
    "core:app:allow-supports-multiple-windows",
    "core:app:allow-version",
    "core:app:allow-shell-version",
};
// Ids are written with hyphens and commands with underscores, as in allow-from-bytes and
// from_bytes. Nothing derives one from the other, so each pair is spelled out.
constexpr Permission kCoreImagePermissions[] = {
    {"core:image:allow-from-bytes", "plugin:image|from_bytes"},
    {"core:image:allow-from-path", "plugin:image|from_path"},
    {"core:image:allow-new", "plugin:image|new"},
    {"core:image:allow-rgba", "plugin:image|rgba"},
    {"core:image:allow-size", "plugin:image|size"},
};
constexpr std::string_view kCoreImageDefault[] = {
    "core:image:allow-from-bytes",
    "core:image:allow-from-path",
    "core:image:allow-new",
    "core:image:allow-rgba",
    "core:image:allow-size",
};
// This close is not the window's close; a grant for one says nothing about the other.
constexpr Permission kCoreResourcesPermissions[] = {
    {"core:resources:allow-close", "plugin:resources|close"},
};
constexpr std::string_view kCoreResourcesDefault[] = {
    "core:resources:allow-close",
};
// Two entries differ little: set-as-window-menu and set-as-windows-menu-for-nsapp. Each leads to
// its own command, and swapping them would still compile.
constexpr Permission kCoreMenuPermissions[] = {
    {"core:menu:allow-append", "plugin:menu|append"},
    {"core:menu:allow-create-default", "plugin:menu|create_default"},
    {"core:menu:allow-get", "plugin:menu|get"},
    {"core:menu:allow-insert", "plugin:menu|insert"},
    {"core:menu:allow-is-checked", "plugin:menu|is_checked"},
    {"core:menu:allow-is-enabled", "plugin:menu|is_enabled"},
    {"core:menu:allow-items", "plugin:menu|items"},
    {"core:menu:allow-new", "plugin:menu|new"},
    {"core:menu:allow-popup", "plugin:menu|popup"},
    {"core:menu:allow-prepend", "plugin:menu|prepend"},
    {"core:menu:allow-remove", "plugin:menu|remove"},
    {"core:menu:allow-remove-at", "plugin:menu|remove_at"},
    {"core:menu:allow-set-accelerator", "plugin:menu|set_accelerator"},
    {"core:menu:allow-set-as-app-menu", "plugin:menu|set_as_app_menu"},
    {"core:menu:allow-set-as-help-menu-for-nsapp", "plugin:menu|set_as_help_menu_for_nsapp"},
    {"core:menu:allow-set-as-window-menu", "plugin:menu|set_as_window_menu"},
    {"core:menu:allow-set-as-windows-menu-for-nsapp", "plugin:menu|set_as_windows_menu_for_nsapp"},
    {"core:menu:allow-set-checked", "plugin:menu|set_checked"},
    {"core:menu:allow-set-enabled", "plugin:menu|set_enabled"},
    {"core:menu:allow-set-icon", "plugin:menu|set_icon"},
    {"core:menu:allow-set-text", "plugin:menu|set_text"},
    {"core:menu:allow-text", "plugin:menu|text"},
};
// All 22 menu permissions. Their order has no effect on the result, as build_grants sorts the
// grants by command.
constexpr std::string_view kCoreMenuDefault[] = {
    "core:menu:allow-append",
    "core:menu:allow-create-default",
    "core:menu:allow-get",
    "core:menu:allow-insert",
    "core:menu:allow-is-checked",
    "core:menu:allow-is-enabled",
    "core:menu:allow-items",
    "core:menu:allow-new",
    "core:menu:allow-popup",
    "core:menu:allow-prepend",
    "core:menu:allow-remove",
    "core:menu:allow-remove-at",
    "core:menu:allow-set-accelerator",
    "core:menu:allow-set-as-app-menu",
    "core:menu:allow-set-as-help-menu-for-nsapp",
    "core:menu:allow-set-as-window-menu",
    "core:menu:allow-set-as-windows-menu-for-nsapp",
    "core:menu:allow-set-checked",
    "core:menu:allow-set-enabled",
    "core:menu:allow-set-icon",
    "core:menu:allow-set-text",
    "core:menu:allow-text",
};
constexpr Permission kCoreTrayPermissions[] = {
    {"core:tray:allow-get-by-id", "plugin:tray|get_by_id"},
    {"core:tray:allow-new", "plugin:tray|new"},
    {"core:tray:allow-remove-by-id", "plugin:tray|remove_by_id"},
    {"core:tray:allow-set-icon", "plugin:tray|set_icon"},
    {"core:tray:allow-set-icon-as-template", "plugin:tray|set_icon_as_template"},
    {"core:tray:allow-set-icon-with-as-template", "plugin:tray|set_icon_with_as_template"},
    {"core:tray:allow-set-menu", "plugin:tray|set_menu"},
    {"core:tray:allow-set-show-menu-on-left-click", "plugin:tray|set_show_menu_on_left_click"},
    {"core:tray:allow-set-temp-dir-path", "plugin:tray|set_temp_dir_path"},
    {"core:tray:allow-set-title", "plugin:tray|set_title"},
    {"core:tray:allow-set-tooltip", "plugin:tray|set_tooltip"},
    {"core:tray:allow-set-visible", "plugin:tray|set_visible"},
};
// The capability names no tray permission on its own, so taking a line out of this set withdraws
// just that command from the pages.
constexpr std::string_view kCoreTrayDefault[] = {
    "core:tray:allow-get-by-id",
    "core:tray:allow-new",
    "core:tray:allow-remove-by-id",
    "core:tray:allow-set-icon",
    "core:tray:allow-set-icon-as-template",
    "core:tray:allow-set-icon-with-as-template",
    "core:tray:allow-set-menu",
    "core:tray:allow-set-show-menu-on-left-click",
    "core:tray:allow-set-temp-dir-path",
    "core:tray:allow-set-title",
    "core:tray:allow-set-tooltip",
    "core:tray:allow-set-visible",
};
// There is no default set for these, so each is granted only by name. The capability names restart
// and leaves exit out, so a page that calls plugin:process|exit is refused.
constexpr Permission kProcessPermissions[] = {
    {"process:allow-exit", "plugin:process|exit"},
    {"process:allow-restart", "plugin:process|restart"},
};
constexpr Permission kUpdaterPermissions[] = {
    {"updater:allow-check", "plugin:updater|check"},
    {"updater:allow-download", "plugin:updater|download"},
    {"updater:allow-download-and-install", "plugin:updater|download_and_install"},
    {"updater:allow-install", "plugin:updater|install"},
};
// The capability names this set as updater:default, which adds four grants.
constexpr std::string_view kUpdaterDefault[] = {
    "updater:allow-check",
    "updater:allow-download",
    "updater:allow-download-and-install",
    "updater:allow-install",
};
// The capability names neither this permission nor the deep-link default set, so pages are refused
// get_current.
constexpr Permission kDeepLinkPermissions[] = {
    {"deep-link:allow-get-current", "plugin:deep-link|get_current"},
};
// None of these sixteen permissions is in the capability, so check_command refuses their commands
// to pages until one is named there.
constexpr Permission kNotificationPermissions[] = {
    {"notification:allow-is-permission-granted", "plugin:notification|is_permission_granted"},
    {"notification:allow-request-permission", "plugin:notification|request_permission"},
    {"notification:allow-notify", "plugin:notification|notify"},
    {"notification:allow-register-action-types", "plugin:notification|register_action_types"},
    {"notification:allow-register-listener", "plugin:notification|register_listener"},
    {"notification:allow-cancel", "plugin:notification|cancel"},
    {"notification:allow-get-pending", "plugin:notification|get_pending"},
    {"notification:allow-get-active", "plugin:notification|get_active"},
    {"notification:allow-remove-active", "plugin:notification|remove_active"},
    {"notification:allow-create-channel", "plugin:notification|create_channel"},
    {"notification:allow-delete-channel", "plugin:notification|delete_channel"},
    {"notification:allow-list-channels", "plugin:notification|list_channels"},
    {"notification:allow-permission-state", "plugin:notification|permission_state"},
    {"notification:allow-show", "plugin:notification|show"},
    {"notification:allow-batch", "plugin:notification|batch"},
    {"notification:allow-remove-all-active", "plugin:notification|remove_all_active"},
};

// A set made of sets: each member is itself a default set, which expand resolves one level further
// down. Together they come to 92 commands.
constexpr std::string_view kCoreDefault[] = {
    "core:path:default",      "core:event:default", "core:window:default",
    "core:webview:default",   "core:app:default",   "core:image:default",
    "core:resources:default", "core:menu:default",  "core:tray:default",
};

// find_set and command_of walk this table from the top, so an id used twice would resolve to its
// first entry. A manifest without a default set can't be granted as a whole: "process:default" in
// the capability would stop the build. The deep-link set exists but is empty, so naming it would
// compile and grant nothing.
constexpr PermissionManifest kManifests[] = {
    {"core", {}, PermissionSet{"core:default", kCoreDefault}},
    {"core:app", kCoreAppPermissions, PermissionSet{"core:app:default", kCoreAppDefault}},
    {"core:event", kCoreEventPermissions, PermissionSet{"core:event:default", kCoreEventDefault}},
    {"core:image", kCoreImagePermissions, PermissionSet{"core:image:default", kCoreImageDefault}},
    {"core:menu", kCoreMenuPermissions, PermissionSet{"core:menu:default", kCoreMenuDefault}},
    {"core:path", kCorePathPermissions, PermissionSet{"core:path:default", kCorePathDefault}},
    {"core:resources", kCoreResourcesPermissions, PermissionSet{"core:resources:default", kCoreResourcesDefault}},
    {"core:tray", kCoreTrayPermissions, PermissionSet{"core:tray:default", kCoreTrayDefault}},
    {"core:webview", kCoreWebviewPermissions, PermissionSet{"core:webview:default", kCoreWebviewDefault}},
    {"core:window", kCoreWindowPermissions, PermissionSet{"core:window:default", kCoreWindowDefault}},
    {"deep-link", kDeepLinkPermissions, PermissionSet{"deep-link:default", {}}},
    {"notification", kNotificationPermissions, std::nullopt},
    {"process", kProcessPermissions, std::nullopt},
    {"updater", kUpdaterPermissions, PermissionSet{"updater:default", kUpdaterDefault}},
};

// --- the capability ---

constexpr std::string_view kCapabilityWindows[] = {
    "main", "agent-badge", "annot-overlay-*", "approve-*", "files-*", "session-*", "terminal-*",
};

// Expands to 109 grants: 92 from core:default, twelve from the window entries, one for restart and
// four from the updater set. is-fullscreen is in the window default set as well, so its command
// ends up with two equal grants, which check_command accepts.
constexpr std::string_view kCapabilityPermissions[] = {
    "core:default",
    "core:window:allow-start-dragging",
    "core:window:allow-close",
    "core:window:allow-minimize",
    "core:window:allow-maximize",
    "core:window:allow-unmaximize",
    "core:window:allow-toggle-maximize",
    "core:window:allow-set-focus",
    "core:window:allow-show",
    "core:window:allow-set-fullscreen",
    "core:window:allow-set-always-on-top",
    "core:window:allow-set-theme",
    "core:window:allow-is-fullscreen",
    "process:allow-restart",
    "updater:default",
};

// --- the expansion, done by the compiler ---

constexpr const PermissionSet* find_set(std::string_view id) {
  for (const auto& m : kManifests) {
    // The optional is tested first, because some manifests have no default set and reading through
    // an empty optional is undefined.
    if (m.default_set && m.default_set->id == id) return &*m.default_set;
  }
  // Null tells expand that the id is a single permission and not a set.
  return nullptr;
}

// Searches every table from the start, which costs nothing at run time because the grants are
// built in constant evaluation.
constexpr std::string_view command_of(std::string_view permission) {
  for (const auto& m : kManifests) {
    for (const auto& p : m.permissions) {
      if (p.id == permission) return p.command;
    }
  }
  // A throw reached in constant evaluation is a compile error, so an id that is neither a set nor
  // a known permission can't get into a built program.
  throw "a permission of the capability names no command";
}

// Calls f once for each command behind an id, going down through nested sets: core:default leads
// to core:path:default, that to core:path:allow-basename, and that to plugin:path|basename. f is
// taken by reference so that one counter or index lasts through the whole recursion. A set must
// not contain itself, directly or through another, or the recursion has no end.
template <class F>
constexpr void expand(std::string_view id, F& f) {
  // Sets are looked up first, so an id shared by a set and a permission would be taken as the set.
  if (const auto* set = find_set(id)) {
    for (auto member : set->members) expand(member, f);
    return;
  }
  f(command_of(id));
}

// A first pass over the same ids as build_grants, needed because the array's size has to be known
// before it is filled. Repeated commands are counted each time they occur.
constexpr std::size_t grant_count() {
  std::size_t n = 0;
  auto count = [&n](std::string_view) { ++n; };
  for (auto p : kCapabilityPermissions) expand(p, count);
  return n;
}

// Sorting puts equal patterns side by side, which adjacent_find needs to notice a repeat; a repeat
// stops the build. The seven patterns come out from agent-badge to terminal-*, with main between
// files-* and session-*.
constexpr auto sorted_windows() {
  std::array<std::string_view, std::size(kCapabilityWindows)> w{};
  std::copy(std::begin(kCapabilityWindows), std::end(kCapabilityWindows), w.begin());
  std::sort(w.begin(), w.end());
  if (std::adjacent_find(w.begin(), w.end()) != w.end()) throw "a window pattern is named twice";
  return w;
}

constexpr auto kWindows = sorted_windows();
// Adding or removing a window pattern means changing kCapabilityWindowCount along with it, or the
// build stops here.
static_assert(kWindows.size() == kCapabilityWindowCount);

// Each grant gets the local origin and the full list of window patterns, so the capability gives
// all its windows the same commands. The index stays inside the array because grant_count has
// walked the same ids in the same way.
constexpr auto build_grants() {
  std::array<CommandGrant, grant_count()> grants{};
  std::size_t i = 0;
  auto add = [&](std::string_view command) { grants[i++] = CommandGrant{command, Origin::Local, kWindows}; };
  for (auto p : kCapabilityPermissions) expand(p, add);
  // Insertion sort: stable, and allowed in a constant expression.
  for (std::size_t j = 1; j < grants.size(); ++j) {
    // Moves a grant forward only past a strictly greater command, so equal commands keep their
    // order. The sorted order is what equal_range in check_command depends on.
    for (std::size_t k = j; k > 0 && grants[k].command < grants[k - 1].command; --k) std::swap(grants[k], grants[k - 1]);
  }
  return grants;
}

// Being constexpr, this forces the whole expansion into the compiler, which turns the throws above
// into build errors.
constexpr auto kGrants = build_grants();

}  // namespace

const CommandAuthority& command_authority() {
  // A function-local static is built once, even when several threads arrive together, and stays at
  // one address, so a Bridge may keep a reference to it.
  static const CommandAuthority authority{kManifests, kGrants};
  return authority;
}

// A star stands for any run of characters, an empty one included, and every other character for
// itself, case included. "files-*" accepts "files-12" and also "files-", while "main" accepts only
// "main".
bool glob_match(std::string_view pattern, std::string_view label) {
  // Iterative matching with one backtrack point: linear enough for labels.
  std::size_t p = 0, l = 0, star = std::string_view::npos, mark = 0;
  while (l < label.size()) {
    // The star is tested before the plain comparison, so a star character in the label can't use
    // up the pattern's star as a literal. At first it takes nothing; mark remembers where in the
    // label it began.
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = l;
    } else if (p < pattern.size() && pattern[p] == label[l]) {
      ++p;
      ++l;
    } else if (star != std::string_view::npos) {
      // On a mismatch the latest star takes one more character and matching restarts right behind
      // it. For "a*c" and "abcc", mark goes from 1 to 2 and then to 3 before the last c fits both
      // ends. Earlier stars need no second try, since the latest one can take whatever they would
      // have taken.
      p = star + 1;
      l = ++mark;
    } else {
      // No star has been seen yet, so there is no other way to split the label.
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Pattern text left over means the label ended too soon, as with "main" against "mai".
  return p == pattern.size();
}

// Bridge::invoke sends this text and the next one to the page as the error value of its call.
std::string not_allowed_text(std::string_view command) { return "Command " + std::string(command) + " not allowed by ACL"; }
std::string not_found_text(std::string_view command) { return "Command " + std::string(command) + " not found"; }

// An empty result means the call may go on; a text is the refusal. The text is the same for a
// command without grants, a grant of another origin and a window that no pattern fits, so it does
// not tell which of them applied.
std::optional<std::string> check_command(const CommandAuthority& authority, std::string_view command,
                                         std::string_view window_label, Origin origin) {
  // The grants hold plug-in commands only, so without this line every application command would be
  // refused.
  if (!command.starts_with(kPluginPrefix)) return std::nullopt;
  // The searched value has just its command filled in, because the comparison looks at nothing
  // else. The range holds two grants for plugin:window|is_fullscreen and is empty for
  // plugin:process|exit.
  auto range = std::equal_range(authority.allowed.begin(), authority.allowed.end(), CommandGrant{command},
                                [](const CommandGrant& a, const CommandGrant& b) { return a.command < b.command; });
  for (auto it = range.first; it != range.second; ++it) {
    // A grant of another origin is passed over and not taken as a refusal, as a later one in the
    // range may fit.
    if (it->origin != origin) continue;
    for (auto pattern : it->windows) {
      // One fitting pattern in one grant is enough. "session-4" gets through by "session-*",
      // whereas "settings" fits none of the patterns and reaches the refusal below.
      if (glob_match(pattern, window_label)) return std::nullopt;
    }
  }
  return not_allowed_text(command);
}

}  // namespace kestrune::app::shell
