// The approval window's clock and decision, apart from its drawing: armed
// after a second so a stray click cannot let anyone in, denied by itself
// when the countdown runs out.

import { nativeApi } from "../native/commands";
import { windowControl } from "../native/clipboard";
import { groupId } from "../home/target";

export const APPROVE_SECONDS = 30;
export const ARM_MS = 1000;

export type ApprovalState = { armed: boolean; busy: boolean; left: number };

// A nine-digit peer in groups of three, anything else as it came.
export function approvalPeer(peer: string): string {
  return /^\d{9}$/.test(peer) ? groupId(peer) : peer;
}

export type PwLine = { key: string; icon: string; bad: boolean };

export function pwLine(pw: string): PwLine {
  if (pw === "ok") return { key: "approve.pwOk", icon: "check", bad: false };
  if (pw === "link") return { key: "approve.pwLink", icon: "check", bad: false };
  if (pw === "bad") return { key: "approve.pwBad", icon: "shield", bad: true };
  return { key: "approve.pwNone", icon: "", bad: false };
}

export type ApprovalDeps = {
  respond?: (id: number, allow: boolean, viewOnly: boolean) => Promise<unknown>;
  close?: () => Promise<unknown> | void;
};

export class ApprovalClock {
  state: ApprovalState = { armed: false, busy: false, left: APPROVE_SECONDS };
  #id = 0;
  #arm: ReturnType<typeof setTimeout> | null = null;
  #tick: ReturnType<typeof setInterval> | null = null;
  #onChange: (s: ApprovalState) => void;
  #respond: NonNullable<ApprovalDeps["respond"]>;
  #close: NonNullable<ApprovalDeps["close"]>;

  constructor(onChange: (s: ApprovalState) => void, deps: ApprovalDeps = {}) {
    this.#onChange = onChange;
    this.#respond = deps.respond ?? ((id, allow, viewOnly) => nativeApi.respondRequest(id, allow, viewOnly));
    this.#close = deps.close ?? (() => windowControl("close"));
  }

  // A new request starts the clock again.
  show(id: number): void {
    this.stop();
    this.#id = id;
    this.#set({ armed: false, busy: false, left: APPROVE_SECONDS });
    this.#arm = setTimeout(() => this.#set({ ...this.state, armed: true }), ARM_MS);
    this.#tick = setInterval(() => {
      if (this.state.busy) return;
      const left = this.state.left - 1;
      this.#set({ ...this.state, left: Math.max(0, left) });
      if (left <= 0) void this.decide(false, false);
    }, 1000);
  }

  stop(): void {
    if (this.#arm !== null) clearTimeout(this.#arm);
    if (this.#tick !== null) clearInterval(this.#tick);
    this.#arm = this.#tick = null;
  }

  // Allowing needs the armed window; denying is always possible.
  async decide(allow: boolean, viewOnly: boolean): Promise<void> {
    if (this.state.busy || (allow && !this.state.armed)) return;
    const id = this.#id;
    this.#set({ ...this.state, busy: true });
    try {
      await this.#respond(id, allow, viewOnly);
    } catch {
      // the window closes anyway: the request is settled or gone
    }
    if (id !== this.#id) return;
    this.stop();
    await this.#close();
  }

  #set(s: ApprovalState): void {
    this.state = s;
    this.#onChange(s);
  }
}
