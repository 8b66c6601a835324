// Made-up data for the preview. None of it reaches users of the application:
// it only fills the views when the page runs in an ordinary browser.

export const PREVIEW_SERVER = "https://account.example.net";
export const PREVIEW_RELAY = "relay.example.net";
export const PREVIEW_USER = { id: "u-preview", email: "robin@example.net", name: "Robin Preview" };
// The account password the simulation accepts; the second one is an older one.
export const PREVIEW_PASSWORD = "preview-password";
export const PREVIEW_OLD_PASSWORD = "older-password";
// The KVM password that the simulated KVM refuses.
export const KVM_BAD_PASSWORD = "wrong";
export const SELF_ID = "123 456 789";
export const SESSION_PASSWORD = "k7m2qp";
export const NEW_PASSWORD = "x4w9rd";
export const LOCAL_IP = "192.168.1.23";
export const NODE_PORT = 21118;
export const EXTERNAL_ADDR = "203.0.113.7";
export const LOG_DIR = "/home/robin/.local/share/kestrune/logs";
export const DEVICE_USER_NAME = "Robin";
export const RECEIVED_DIR = "/home/robin/Downloads/Kestrune";
// A domain that another organisation already verified.
export const TAKEN_DOMAIN = "taken.example";

const DAY_MS = 86_400_000;
const iso = (ms: number) => new Date(ms).toISOString();

export function accountDevices(now: number) {
  return [
    {
      id: "d-self", name: "Robin's MacBook", platform: "macos", app_version: "1.4.0", relay_id: "123456789",
      public_key: "pk-self", allow_agent: false, allow_shell: false, online: true, current: true,
      last_seen_at: iso(now), created_at: iso(now - 90 * DAY_MS), alert_offline: false, alert_disk: false, can_wake: false,
    },
    {
      id: "d-office", name: "Office PC", platform: "windows", app_version: "1.4.0", relay_id: "987654321",
      public_key: "pk-office", allow_agent: true, allow_shell: true, online: true, current: false,
      last_seen_at: iso(now - 60_000), created_at: iso(now - 60 * DAY_MS),
      inventory: {
        os: "Windows", os_version: "11 Pro 23H2", kernel: "10.0.22631", arch: "x86_64", hostname: "OFFICE-PC",
        cpu: "Intel Core i7-12700", cores: 12, threads: 20, memory_bytes: 34_359_738_368,
        booted_at: Math.floor((now - 3 * DAY_MS) / 1000),
        disks: [
          { mount: "C:", total_bytes: 512_110_190_592, free_bytes: 31_138_512_896, removable: false },
          { mount: "E:", total_bytes: 64_424_509_440, free_bytes: 50_000_000_000, removable: true },
        ],
      },
      inventory_at: iso(now - 600_000), alert_offline: true, alert_disk: true, can_wake: false,
    },
    {
      id: "d-board", name: "Lab board", platform: "linux", app_version: "1.3.2", relay_id: "",
      public_key: "pk-board", allow_agent: false, allow_shell: false, online: false, current: false,
      last_seen_at: iso(now - 2 * DAY_MS), created_at: iso(now - 30 * DAY_MS),
      alert_offline: false, alert_disk: false, can_wake: true,
    },
    {
      id: "d-kvm", name: "Rack KVM", platform: "nanokvm", app_version: "", relay_id: "555000111",
      public_key: "pk-kvm", allow_agent: false, allow_shell: false, online: true, current: false,
      last_seen_at: iso(now - 120_000), created_at: iso(now - 10 * DAY_MS),
      alert_offline: false, alert_disk: false, can_wake: false,
    },
  ];
}

export function alerts(now: number) {
  return [
    {
      id: "a-1", kind: "disk_low", device_id: "d-office", created_at: iso(now - 3_600_000),
      detail: { name: "Office PC", platform: "windows", mount: "C:", free_bytes: 31_138_512_896, total_bytes: 512_110_190_592 },
    },
    { id: "a-2", kind: "offline", device_id: "d-office", created_at: iso(now - 7_200_000), detail: { name: "Office PC", platform: "windows" } },
    { id: "a-3", kind: "online", device_id: "d-office", created_at: iso(now - 7_000_000), detail: { name: "Office PC", platform: "windows" } },
  ];
}

export function agents(now: number) {
  return [
    {
      id: "ag-1", client_id: "client-desk", client_name: "Desk assistant", scopes: ["devices:read", "devices:control"],
      created_at: iso(now - 5 * DAY_MS), last_used_at: iso(now - 3_600_000), expires_at: iso(now + 30 * DAY_MS),
    },
  ];
}

export function agentActivity(now: number) {
  return [
    { id: "act-1", client_name: "Desk assistant", client_id: "client-desk", device_name: "Office PC", tool: "screenshot", ok: true, created_at: iso(now - 3_600_000) },
    { id: "act-2", client_name: "Desk assistant", client_id: "client-desk", device_name: "Office PC", tool: "run_command", ok: false, created_at: iso(now - 3_000_000) },
  ];
}

export function guestAccounts(now: number) {
  return [{ id: "u-linked", email: "sam@example.net", name: "Sam Linked", added_at: iso(now - 2 * DAY_MS) }];
}

export const LAN_DEVICES = [
  { id: "246813579", has_id: true, name: "Living room PC", addr: "192.168.1.40", platform: "windows" },
  { id: "", has_id: false, name: "nas-box", addr: "192.168.1.50", platform: "linux" },
];

export const SHARED_DEVICES = [
  { id: "s-1", name: "Design studio Mac", platform: "macos", relay_id: "314159265", online: true, owner_name: "Alex Team", level: "control", agent: false },
  { id: "s-2", name: "Build server", platform: "linux", relay_id: "271828182", online: false, owner_name: "Kim Team", level: "full", agent: true },
];

export const HOST_WINDOWS = [
  { hwnd: 1001, title: "Terminal" },
  { hwnd: 1002, title: "Browser - Start page" },
  { hwnd: 1003, title: "Notes" },
];

export const AUDIO_SOURCES = ["Speakers (Built-in)", "Headphones"];

export function connections(now: number) {
  return [
    { sid: 1, peer: "246 813 579", name: "Sam's laptop", since: iso(now - 600_000), view_only: false, kind: "remote" },
    { sid: 2, peer: "314 159 265", name: "Alex's desktop", since: iso(now - 120_000), view_only: true, kind: "remote" },
  ];
}

export const PICKED_FILES = ["/home/robin/report.pdf", "/home/robin/photo.jpg"];

export const THEIR_BOX_ITEMS = [
  { id: 1, name: "notes.txt", size: 2_048 },
  { id: 2, name: "slides.pdf", size: 1_572_864 },
  { id: 3, name: "logo.png", size: 40_960 },
];

export const LOCAL_ROOT = [
  { name: "Documents", dir: true, size: 0 },
  { name: "Pictures", dir: true, size: 0 },
  { name: "readme.txt", dir: false, size: 1_234 },
];

export const LINK_HOST = { id: "112233445", name: "Studio Mac", platform: "macos" };
