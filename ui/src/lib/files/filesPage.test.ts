// The files view's rules: the order of the computers, the one shown, and the
// wording of a received file's line.

import { describe, expect, test } from "vitest";
import { translate } from "../texts";
import { binarySize, filesPeers, receivedLine, receivedWhen, selectedPeer } from "./filesPage";

const OUT = [
  { tabId: 1, playId: 7, name: "Desk", id: "123456789", mode: "remote", since: 0, kvm: false },
  { tabId: 2, playId: 8, name: "Rack KVM", id: "555666777", mode: "remote", since: 0, kvm: true },
  { tabId: 3, playId: 9, name: "Laptop", id: "987654321", mode: "game", since: 0, kvm: false },
];
const IN = [
  { sid: 4, peer: "111222333", viewOnly: true },
  { sid: 5, peer: "444555666" },
];

describe("the files view", () => {
  const peers = filesPeers({
    outgoing: OUT,
    incoming: IN,
    names: { "444555666": "Ada's PC" },
    avatarOf: (id) => (id === "123456789" ? "data:image/png;base64,AA" : null),
    waiting: (host, id) => (host ? (id === 4 ? 3 : 2) : id === 7 ? 1 : -1),
  });

  test("outgoing sessions without KVMs first, then the incoming ones", () => {
    expect(peers.map((p) => p.key)).toEqual(["c:7", "c:9", "h:4", "h:5"]);
    expect(peers.map((p) => p.id)).toEqual(["123 456 789", "987 654 321", "111 222 333", "444 555 666"]);
    expect(peers.map((p) => p.name)).toEqual(["Desk", "Laptop", translate("home.remoteDevice"), "Ada's PC"]);
    expect(peers.map((p) => p.avatar)).toEqual(["data:image/png;base64,AA", null, null, null]);
    // a view-only session has no box, so nothing waits there; a negative count is none
    expect(peers.map((p) => p.waiting)).toEqual([1, 0, 0, 2]);
    expect(peers.map((p) => p.viewOnly)).toEqual([false, false, true, false]);
  });

  test.each([
    ["h:5", "h:5"],
    ["c:8", "c:7"],
    [null, "c:7"],
  ])("remembered %s shows %s", (remembered, shown) => {
    expect(selectedPeer(peers, remembered)?.key).toBe(shown);
  });

  test("no peers, nothing shown", () => {
    expect(selectedPeer([], "c:7")).toBeNull();
  });

  test("a received file's time", () => {
    const now = new Date(2026, 0, 2, 10, 5, 0).getTime();
    expect(receivedWhen(now - 59_000, now)).toBe(translate("filesPage.justNow"));
    expect(receivedWhen(now - 61_000, now)).toBe(translate("filesPage.minAgo", { n: 1 }));
    expect(receivedWhen(now - 3_599_000, now)).toBe(translate("filesPage.minAgo", { n: 59 }));
    expect(receivedWhen(now - 3_600_000, now)).toBe("09:05");
  });

  test.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KiB"],
    [1_048_576, "1.0 MiB"],
    [15 * 1_048_576, "15 MiB"],
  ])("%d bytes read %s", (bytes, text) => {
    expect(binarySize(bytes)).toBe(text);
  });

  test("the line names the sender, the size or the failure, and the time", () => {
    const now = 1_000_000_000;
    const src = { outgoing: OUT, names: { "444555666": "Ada's PC" } };
    expect(receivedLine({ name: "a", bytes: 1_048_576, ok: true, peer: "123456789", time: now }, src, now)).toBe(
      `Desk · 1.0 MiB · ${translate("filesPage.justNow")}`,
    );
    expect(receivedLine({ name: "a", bytes: 5, ok: false, peer: "444555666", time: now }, src, now)).toBe(
      `Ada's PC · ${translate("filesPage.receivedFailed")} · ${translate("filesPage.justNow")}`,
    );
    expect(receivedLine({ name: "a", bytes: 5, ok: true, peer: "777888999", time: now }, src, now)).toBe(
      `777 888 999 · 5 B · ${translate("filesPage.justNow")}`,
    );
  });
});
