import { describe, expect, test } from "vitest";
import {
  cpuText,
  diskLow,
  durationText,
  inventorySummary,
  lastConnectedText,
  osText,
  platformName,
  savedOnline,
  showId,
  shownAlerts,
  sizeText,
  typedTarget,
  uptimeText,
} from "./devicesText";
import { translate } from "../texts";

const NOW = Date.parse("2026-05-10T12:00:00Z");
const ago = (s: number) => new Date(NOW - s * 1000).toISOString();

describe("ids and typing", () => {
  test.each([
    ["123456789", "123 456 789"],
    ["123 456 789", "123 456 789"],
    ["10.0.0.5:9000", "10.0.0.5:9000"],
    ["  host.lan ", "host.lan"],
  ])("showId(%j) is %j", (input, shown) => expect(showId(input)).toBe(shown));

  test.each([
    ["1234", "123 4"],
    ["123 45678 9", "123 456 789"],
    ["1234567890", "1234567890"],
    [" 10.0.0.5 ", "10.0.0.5"],
  ])("typedTarget(%j) is %j", (input, shown) => expect(typedTarget(input)).toBe(shown));
});

test.each([
  [null, "devices.never", undefined],
  [NOW - 30_000, "devices.justNow", undefined],
  [NOW - 5 * 60_000, "devices.minAgo", 5],
  [NOW - 3 * 3600_000, "devices.hourAgo", 3],
  [NOW - 2 * 86400_000, "devices.dayAgo", 2],
])("last connected %j is %s", (at, key, n) => expect(lastConnectedText(at, NOW)).toBe(translate(key, n === undefined ? undefined : { n })));

test.each([
  ["windows", "Windows"],
  ["macos", "macOS"],
  ["linux", "Linux"],
  ["android", "Android"],
  ["solaris", "solaris"],
])("platform %s", (p, name) => expect(platformName(p)).toBe(name));

describe("sizes and durations", () => {
  test.each([
    [999_999_999, "1000 MB"],
    [1.5e9, "1.5 GB"],
    [150e9, "150 GB"],
    [2e12, "2 TB"],
    [12.4e12, "12 TB"],
  ])("%d bytes is %s", (b, text) => expect(sizeText(b)).toBe(text));

  test.each([
    [0, "1 minute"],
    [59, "1 minute"],
    [150, "2 minutes"],
    [3600, "1 hour"],
    [7300, "2 hours"],
    [86400, "1 day"],
    [3 * 86400 + 5, "3 days"],
  ])("%d s is %s", (s, text) => expect(durationText(s)).toBe(text));
});

describe("alerts", () => {
  test("wordings, the body texts exactly", () => {
    const shown = shownAlerts(
      [
        { id: 1, kind: "offline", created_at: ago(120), detail: { name: "Board" } },
        { id: 2, kind: "online", created_at: ago(30), detail: { name: "Board", offline_since: ago(30 + 7200) } },
        { id: 3, kind: "online", created_at: ago(30), detail: {} },
        { id: 4, kind: "disk_low", created_at: ago(3600), detail: { name: "Office", mount: "C:\\", free_bytes: 2e9, total_bytes: 5e11 } },
        { id: 5, kind: "reboot", created_at: ago(10), detail: { name: "X" } },
      ],
      NOW,
    );
    expect(shown.map((a) => [a.id, a.title, a.body, a.when])).toEqual([
      [4, "Office: the disk is almost full", "C:\\ has 2 GB free of 500 GB.", "1 hour ago"],
      [3, "A device is back online", "", "now"],
      [2, "Board is back online", "It was offline for 2 hours.", "now"],
      [1, "Board is offline", "It does not answer. Check its power and its network.", "2 minutes ago"],
    ]);
  });

  test("an 8-day-old alert is hidden; six give five, newest id first", () => {
    const list = [1, 2, 3, 4, 5, 6].map((id) => ({ id, kind: "offline", created_at: ago(60 * id), detail: { name: `D${id}` } }));
    list.push({ id: 7, kind: "offline", created_at: ago(8 * 86400), detail: { name: "Old" } });
    expect(shownAlerts(list, NOW).map((a) => a.id)).toEqual([6, 5, 4, 3, 2]);
  });
});

describe("online of a saved device", () => {
  test.each([
    ["123456789", ["123456789"], [], true],
    ["123456789", [], [{ id: "123 456 789" }], true],
    ["10.0.0.7", [], [{ addr: "10.0.0.7:9000" }], true],
    ["10.0.0.7:9000", [], [{ addr: "10.0.0.7:9000" }], true],
    ["10.0.0.8", [], [{ addr: "10.0.0.7:9000" }], false],
    ["123456789", [], [], false],
  ] as const)("%s with presence %j and LAN %j: %s", (target, presence, lan, online) =>
    expect(savedOnline(target, new Set(presence), lan as unknown as { id?: string; addr?: string }[])).toBe(online),
  );
});

describe("inventory", () => {
  test.each([
    [{ total_bytes: 2e12, free_bytes: 150e9 }, false],
    [{ total_bytes: 2e12, free_bytes: 9e9 }, true],
    [{ total_bytes: 50e9, free_bytes: 4e9 }, true],
    [{ total_bytes: 50e9, free_bytes: 6e9 }, false],
  ])("disk %j low: %s", (d, low) => expect(diskLow(d)).toBe(low));

  test.each([
    [{ cpu: "Ryzen 7", cores: 8, threads: 16 }, "Ryzen 7 (8 cores, 16 threads)"],
    [{ cpu: "Ryzen 7", cores: 8, threads: 8 }, "Ryzen 7 (8 cores)"],
    [{ cpu: "Atom", cores: 1 }, "Atom (1 core)"],
    [{ cpu: "Atom" }, "Atom"],
  ])("cpu %j", (inv, text) => expect(cpuText(inv)).toBe(text));

  test.each([
    [{ os: "Ubuntu 24.04", kernel: "6.8.0" }, "Ubuntu 24.04 (kernel 6.8.0)"],
    [{ os: "Linux 6.8.0-arch", kernel: "6.8.0-arch" }, "Linux 6.8.0-arch"],
    [{ kernel: "6.8.0" }, "6.8.0"],
  ])("os %j", (inv, text) => expect(osText(inv)).toBe(text));

  test("uptime only while online", () => {
    const inv = { booted_at: NOW / 1000 - 2 * 86400 };
    expect(uptimeText(inv, true, NOW)).toBe("2 days");
    expect(uptimeText(inv, false, NOW)).toBe("");
  });

  test("the summary", () => {
    expect(inventorySummary({ cpu: "Core i5", memory_bytes: 8 * 1024 ** 3, disks: [{ mount: "/", total_bytes: 5e11, free_bytes: 1.2e11 }] })).toBe(
      "Core i5 · 8 GB · 120 GB free",
    );
    expect(inventorySummary({ memory_bytes: 34359738368 })).toBe("32 GB");
  });
});
