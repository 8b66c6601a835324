// The preview's answers to the commands that need no account.

import * as fx from "./fixtures";
import { boxKey, clone, fail, normalizePeerId, type PreviewState, type ShareBox } from "./state";

type Args = Record<string, any>;
export type Handler = (s: PreviewState, args: Args) => unknown;

const PERMISSION_GRANT_MS = 2_500;
const CAMERA_START_MS = 800;
const MIB = 1_048_576;

const nothing: Handler = () => null;
const no: Handler = () => false;
const emptyList: Handler = () => [];

const wait = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

function box(s: PreviewState, host: boolean, id: number): ShareBox {
  const key = boxKey(host, id);
  let found = s.boxes.get(key);
  if (!found) {
    found = { host, id, mine: [], theirs: [] };
    s.boxes.set(key, found);
  }
  return found;
}

function portMapping(s: PreviewState) {
  if (s.config.port_mapping === false || s.config.network_mode === "relay-only" || s.query.portmapNone) return null;
  return { method: "upnp", external: `${fx.EXTERNAL_ADDR}:${fx.NODE_PORT}` };
}

function localCaps(s: PreviewState) {
  const hw = s.query.platform === "linux" ? "vaapi" : s.query.platform === "windows" ? "nvenc" : "videotoolbox";
  return {
    platform: s.query.platform,
    encoders: [
      { name: hw, backend: "ffmpeg", codecs: ["h264", "h265"] },
      { name: "software", backend: "ffmpeg", codecs: ["h264", "h265", "av1"] },
    ],
    decoders: [{ name: "software", codecs: ["h264", "h265", "av1"] }],
  };
}

const PLAY_START_INFO = {
  id: 0,
  transport: "direct",
  ws_port: 0,
  audio_ws_port: 0,
  local: false,
  native: false,
  embedded: false,
  mac_layer: false,
  host_codecs: ["h264"],
  host_encoders: ["software"],
  host_displays: [
    { idx: 0, name: "Display 1", width: 2560, height: 1440, primary: true },
    { idx: 1, name: "Display 2", width: 1920, height: 1080, primary: false },
  ],
  host_features: ["mos", "nack", "terminal"],
  client_codecs: ["h264", "h265"],
};

const QUIET_COMMANDS = [
  "open_permission_settings", "set_app_drag_area",
  "respond_request", "submit_password", "disconnect_peer", "box_get", "set_kbm_lock", "mic_stop", "camera_stop",
  "privacy_set", "annot_send", "annot_clear_session", "host_restart", "clip_cancel", "drag_out_cancel", "drop_files",
  "open_terminal_window", "mac_service_open_settings",
  // Window and viewer orders the page sends that have no effect here.
  "open_log_dir", "set_drag_areas", "render_hint", "render_toast", "render_banner", "disconnect_all_peers",
  "set_view_only", "open_files_window", "drag_out_end",
];

const FALSE_COMMANDS = [
  "set_controller_order", "set_controller_emulation", "set_controller_rumble", "set_disabled_controllers",
  "test_controller_rumble", "set_tray", "set_stream_settings", "stop_stream", "set_play_resolution",
  "set_active_session", "set_pane_count", "set_controller_lock", "set_play_bitrate", "set_play_quality",
  "set_play_monitor", "set_frame_pacing", "reverse_play", "set_window_fullscreen", "input_pointer", "input_button",
  "input_scroll", "input_key", "input_char", "kbd_capture_start", "kbd_capture_stop", "kbd_capture_area",
  "kbd_capture_pointer", "kbd_engage", "native_view_rect", "mac_video_rect", "mac_video_base", "send_clipboard",
  "send_chat", "host_send_chat", "send_file", "send_file_path", "fs_list", "fs_get", "play_view_only", "mic_start",
  "set_play_encoder", "request_play_keyframe", "set_play_codec", "set_play_fps", "set_play_adapt", "set_play_audio",
  "force_ac", "webview_sw_painted",
];

export const generalCommands: Record<string, Handler> = {
  get_config: (s) => clone(s.config),
  set_config: (s, a) => {
    s.config = clone(a.config ?? {});
    return clone(s.config);
  },
  permissions_status: (s) => (s.permissions ? { ...s.permissions, appPath: "/Applications/Kestrune.app" } : null),
  request_permission: (s, a) => {
    const kind = String(a.kind ?? "");
    setTimeout(() => {
      if (s.permissions) s.permissions[kind] = kind === "screen" ? "restart" : "granted";
    }, PERMISSION_GRANT_MS);
    return null;
  },
  window_button_layout: () => "",
  app_memory: () => Math.round((180 + Math.random() * 20) * MIB),

  peer_password_set: (s, a) => {
    const id = normalizePeerId(String(a.id ?? ""));
    const password = String(a.password ?? "");
    if (password === "") s.peerPasswords.delete(id);
    else s.peerPasswords.set(id, password);
    return null;
  },
  peer_password_remove: (s, a) => {
    s.peerPasswords.delete(normalizePeerId(String(a.id ?? "")));
    return null;
  },
  peer_password_move: (s, a) => {
    const from = normalizePeerId(String(a.from ?? ""));
    const to = normalizePeerId(String(a.to ?? ""));
    const password = s.peerPasswords.get(from);
    if (password !== undefined && from !== to) {
      s.peerPasswords.delete(from);
      s.peerPasswords.set(to, password);
    }
    return null;
  },
  peer_password_ids: (s) => [...s.peerPasswords.keys()],

  account_guest_set_password: (s, a) => {
    if (!s.account.guest) fail(null, "Guest mode is off.");
    const password = String(a.password ?? "");
    if (password !== "" && [...password].length < 8) fail(null, "The default password must have 8 characters or more.");
    s.config = { ...s.config, connect_password: password };
    return null;
  },

  session_link_create: (s, a) => {
    const now = s.now();
    const expiresIn = typeof a.expiresIn === "number" && a.expiresIn > 0 ? a.expiresIn : 86_400;
    s.linkCounter += 1;
    const id = "Mock" + String(s.linkCounter).padStart(18, "0");
    const link = {
      id,
      url: `kestrune://j/${id}#preview-secret-${String(s.linkCounter).padStart(4, "0")}`,
      expires_at: new Date(now + expiresIn * 1000).toISOString(),
      created_at: new Date(now).toISOString(),
      ask: a.ask === true,
    };
    s.links.unshift(link);
    return { ...link };
  },
  session_link_list: (s) => clone(s.links),
  session_link_revoke: (s, a) => {
    s.links = s.links.filter((l) => l.id !== a.id);
    return null;
  },
  session_link_resolve: (s, a) => ({
    id: String(a.id ?? ""),
    state: "live",
    relay_id: fx.LINK_HOST.id,
    host_name: fx.LINK_HOST.name,
    platform: fx.LINK_HOST.platform,
    expires_at: new Date(s.now() + 3_600_000).toISOString(),
  }),
  deep_link_take: (s) => {
    if (s.deepLinkTaken) return null;
    s.deepLinkTaken = true;
    return s.query.deeplink ? { ...s.query.deeplink } : null;
  },

  go_online: () => fx.SELF_ID,
  session_password: () => fx.SESSION_PASSWORD,
  new_password: () => fx.NEW_PASSWORD,
  connect: (s, a) => ({ transport: s.config.network_mode === "relay-only" ? "relay" : "direct", peer: a.target }),
  lan_devices: () => clone(fx.LAN_DEVICES),
  controllers: emptyList,
  list_input_devices: emptyList,
  clip_take: emptyList,
  local_ip: () => fx.LOCAL_IP,
  node_port: () => fx.NODE_PORT,
  port_mapping_status: (s) => portMapping(s),
  self_avatar: () => null,
  device_user_name: () => fx.DEVICE_USER_NAME,
  host_window_list: () => clone(fx.HOST_WINDOWS),
  available_encoders: () => ["software"],
  list_audio_sources: () => [...fx.AUDIO_SOURCES],
  start_remote_play: () => clone(PLAY_START_INFO),
  local_caps: (s) => localCaps(s),
  auto_connect_target: () => null,
  self_update_possible: () => true,
  list_connections: (s) => (s.query.conns ? fx.connections(s.now()) : []),
  pick_files: (s) => (s.query.conns ? [...fx.PICKED_FILES] : []),
  box_state: (s, a) => clone(box(s, a.host === true, Number(a.id))),
  box_add: (s, a) => {
    const b = box(s, a.host === true, Number(a.id));
    for (const path of Array.isArray(a.paths) ? a.paths : []) {
      const name = String(path).split(/[\\/]/).filter((p) => p !== "").pop() ?? String(path);
      b.mine.push({ id: s.boxNextId++, name, size: 0 });
    }
    return { box: clone(b), skipped: 0 };
  },
  box_remove: (s, a) => {
    const b = box(s, a.host === true, Number(a.id));
    b.mine = b.mine.filter((i) => i.id !== a.item);
    return clone(b);
  },
  annot_sessions: (s) => (s.query.draw ? [1] : []),
  drag_caps: () => ({ dragOut: false }),
  drag_out: () => false,
  camera_start: () => wait(CAMERA_START_MS).then(() => null),
  local_ls: (_s, a) => (a.path === "" || a.path === "/" || a.path === undefined ? clone(fx.LOCAL_ROOT) : []),
  open_received_dir: () => fx.RECEIVED_DIR,
  log_dir_path: () => fx.LOG_DIR,
  default_ui_hwaccel: () => true,
  chat_log: emptyList,
};

for (const name of QUIET_COMMANDS) generalCommands[name] = nothing;
for (const name of FALSE_COMMANDS) generalCommands[name] = no;

export const GUEST_REFUSED = "Sign in to connect to other computers.";
