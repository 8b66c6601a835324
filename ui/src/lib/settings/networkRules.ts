// The network tab's rules: the mapping label, the port in use and the node
// port input.

import { translate } from "../texts";

export const MAPPING_POLL_MS = 3000;
export const MAPPING_AFTER_TOGGLE_MS = 300;

export type Mapping = { external: string; method: string } | null;

const METHODS: Record<string, string> = { pcp: "PCP", "nat-pmp": "NAT-PMP", upnp: "UPnP" };

export function asMapping(answer: unknown): Mapping {
  if (!answer || typeof answer !== "object") return null;
  const a = answer as { external?: unknown; method?: unknown };
  if (typeof a.external !== "string" || typeof a.method !== "string") return null;
  return { external: a.external, method: a.method };
}

export function mappingLabel(networkMode: unknown, mapping: Mapping): { text: string; ok: boolean } {
  if (networkMode === "relay-only") return { text: translate("settings.portMapping.relayOnly"), ok: false };
  if (mapping)
    return {
      text: translate("settings.portMapping.mapped", { address: mapping.external, method: METHODS[mapping.method] ?? mapping.method }),
      ok: true,
    };
  return { text: translate("settings.portMapping.none"), ok: false };
}

// The port in use: answers of 0 or less say nothing, and once the event told
// a real port, later answers (possibly older) are ignored.
export class PortInUse {
  port = 0;
  #fromEvent = false;
  answer(value: unknown): void {
    if (this.#fromEvent) return;
    const n = Number(value);
    if (Number.isInteger(n) && n > 0) this.port = n;
  }
  event(value: unknown): void {
    const n = Number(value);
    if (!Number.isInteger(n) || n <= 0) return;
    this.port = n;
    this.#fromEvent = true;
  }
}

export function nodePortPlaceholder(inUse: number): string {
  return inUse > 0 ? String(inUse) : translate("settings.portRandom");
}

export function nodePortShown(value: unknown): string {
  return typeof value === "number" && value > 0 ? String(value) : "";
}

// What the node port input means: a port to save, or invalid.
export function parseNodePort(text: string, badInput: boolean): { ok: true; port: number } | { ok: false } {
  if (badInput) return { ok: false };
  const t = text.trim();
  if (t === "") return { ok: true, port: 0 };
  const n = Number(t);
  if (!Number.isInteger(n) || n < 0 || n > 65535 || n === 0) return { ok: false };
  return { ok: true, port: n };
}
