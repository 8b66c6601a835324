// Everything an outgoing session carries besides picture and input: the
// host's view-only policy, microphone and camera, privacy, chat, clipboard
// text, single files and short notes.

import { get, writable, type Readable } from "svelte/store";
import { copyText, readClipboardText } from "../../native/clipboard";
import { nativeApi } from "../../native/commands";
import { events, subscriptionBag } from "../../native/events";
import { isShell } from "../../native/shell";
import { messageOf } from "../../root/observable";
import { shareBoxes } from "../../sharebox/install";
import { uiSettings } from "../../stores/settings";
import { translate } from "../../texts";
import { blobToBase64 } from "./fileData";
import { openChats } from "./openChats";

export const NOTE_MS = 2600;
export const PRIVACY_WAIT_MS = 3000;
export const MAX_FILE_BYTES = 52_428_800;
export const CHAT_CAP = 200;

export type ChatLine = { me: boolean; text: string };

export type ChannelsState = {
  hostViewOnly: boolean;
  note: string;
  micOn: boolean;
  micWanted: boolean;
  cameraOn: boolean;
  cameraStarting: boolean;
  cameraWanted: boolean;
  privacyAvailable: boolean;
  privacyOn: boolean;
  privacyPending: boolean;
  messages: ChatLine[];
  chatInput: string;
  chatError: string;
  chatSending: boolean;
  unread: number;
  pendingClip: string | null;
};

export type ChannelsSnapshot = Pick<
  ChannelsState,
  | "hostViewOnly"
  | "micOn"
  | "cameraOn"
  | "micWanted"
  | "cameraWanted"
  | "privacyAvailable"
  | "privacyOn"
  | "messages"
  | "chatInput"
  | "unread"
  | "pendingClip"
>;

function freshState(): ChannelsState {
  return {
    hostViewOnly: false,
    note: "",
    micOn: false,
    micWanted: false,
    cameraOn: false,
    cameraStarting: false,
    cameraWanted: false,
    // outside the shell nothing can report it, so the switch works locally
    privacyAvailable: !isShell,
    privacyOn: false,
    privacyPending: false,
    messages: [],
    chatInput: "",
    chatError: "",
    chatSending: false,
    unread: 0,
    pendingClip: null,
  };
}

function fromSnapshot(snap: Partial<ChannelsSnapshot>): ChannelsState {
  const s = freshState();
  const flag = (v: unknown, d: boolean) => (typeof v === "boolean" ? v : d);
  s.hostViewOnly = flag(snap.hostViewOnly, s.hostViewOnly);
  s.micOn = flag(snap.micOn, false);
  s.cameraOn = flag(snap.cameraOn, false);
  s.micWanted = flag(snap.micWanted, false);
  s.cameraWanted = flag(snap.cameraWanted, false);
  s.privacyAvailable = flag(snap.privacyAvailable, s.privacyAvailable);
  s.privacyOn = flag(snap.privacyOn, false);
  if (Array.isArray(snap.messages)) s.messages = snap.messages.slice(-CHAT_CAP);
  if (typeof snap.chatInput === "string") s.chatInput = snap.chatInput;
  if (typeof snap.unread === "number") s.unread = Math.min(CHAT_CAP, Math.max(0, snap.unread));
  if (typeof snap.pendingClip === "string") s.pendingClip = snap.pendingClip;
  return s;
}

// The hidden bar's show button is lit while the host waits for the user.
export function wantsAttention(s: Pick<ChannelsState, "micWanted" | "cameraWanted" | "unread">): boolean {
  return s.micWanted === true || s.cameraWanted === true || (s.unread ?? 0) > 0;
}

// The bar's note: a flashed note first, then the policy, then the host's wishes.
export function noteText(s: ChannelsState): string {
  if (s.note !== "") return s.note;
  if (s.hostViewOnly) return "The host allows viewing only.";
  if (s.micWanted && !s.micOn) return translate("session.micWanted");
  if (s.cameraWanted && !s.cameraOn) return translate("session.cameraWanted");
  return "";
}

export type ChannelsContext = {
  playId: () => number;
  peerName?: () => string;
  initial?: () => Partial<ChannelsSnapshot> | null | undefined;
  // true once the state was handed to another window
  preserve?: () => boolean;
  onHostAudioNative?: (native: boolean) => void;
};

type Payload = Record<string, unknown> | null | undefined;

export class SessionChannels {
  private readonly ctx: ChannelsContext;
  private readonly store = writable<ChannelsState>(freshState());
  readonly state: Readable<ChannelsState> = { subscribe: this.store.subscribe };
  private readonly bag = subscriptionBag();
  private disposed = false;
  // Set once the host's own word arrived: an older answer never overrides it.
  private policyHeard = false;
  private asked = -1;
  // The play id the state belongs to; a change starts a new epoch, and
  // answers of an older epoch are dropped.
  private id = -1;
  private epoch = 0;
  private micQueue: Promise<void> = Promise.resolve();
  private cameraQueue: Promise<void> = Promise.resolve();
  private micGen = 0;
  private cameraGen = 0;
  private micStarted = false;
  private cameraStarted = false;
  private noteTimer: ReturnType<typeof setTimeout> | null = null;
  private privacyTimer: ReturnType<typeof setTimeout> | null = null;
  private fileInput: HTMLInputElement | null = null;
  private initialTaken = false;
  // How many files the host's box offered when last looked at.
  private offered = 0;
  private stopBoxes: (() => void) | null = null;

  constructor(ctx: ChannelsContext) {
    this.ctx = ctx;
  }

  get current(): ChannelsState {
    return get(this.store);
  }

  private set(patch: Partial<ChannelsState>): void {
    this.store.update((s) => ({ ...s, ...patch }));
  }

  private peer(): string {
    return this.ctx.peerName?.() ?? "";
  }

  start(): void {
    if (this.disposed) return;
    this.bag.add(
      events.playPolicy((p) => this.onPolicy(p)),
      events.chatMsg((p: Payload) => this.onChat(p)),
      events.dataClip((p: Payload) => this.onDataClip(p)),
      events.fileRecv((p: Payload) => this.onFileRecv(p)),
      events.playMicWanted((p) => this.onWish("micWanted", p)),
      events.playCameraWanted((p) => this.onWish("cameraWanted", p)),
      events.playPrivacy((p) => this.onPrivacy(p)),
    );
    shareBoxes.ensure();
    this.stopBoxes = shareBoxes.subscribe(() => this.onBoxes());
    this.playIdChanged();
  }

  // Call whenever the play id may have changed.
  playIdChanged(): void {
    if (this.disposed) return;
    const next = this.ctx.playId();
    if (next === this.id) return;
    this.leaveSession();
    this.id = next;
    this.epoch++;
    // a hand-over's state belongs to the first session this view shows
    const initial = this.initialTaken || next < 0 ? null : this.ctx.initial?.();
    if (next >= 0) this.initialTaken = true;
    this.store.set(initial ? fromSnapshot(initial) : freshState());
    // media carried over from another window keeps running
    this.micStarted = this.current.micOn;
    this.cameraStarted = this.current.cameraOn;
    if (next >= 0) openChats.register(next, { channels: this, name: this.peer() });
    this.offered = next >= 0 ? shareBoxes.get(false, next).theirs.length : 0;
    this.loadBox();
    this.askViewOnly();
  }

  // The old session's media stops unless another window took it over.
  private leaveSession(): void {
    const old = this.id;
    this.clearTimers();
    if (old < 0) return;
    openChats.remove(old, this);
    if (this.ctx.preserve?.()) return;
    if (this.micStarted) this.queueMic(() => nativeApi.micStop(old).then(noop, noop));
    if (this.cameraStarted) this.queueCamera(() => nativeApi.cameraStop(old).then(noop, noop));
    this.micStarted = false;
    this.cameraStarted = false;
    this.ctx.onHostAudioNative?.(false);
  }

  private clearTimers(): void {
    if (this.noteTimer) clearTimeout(this.noteTimer);
    if (this.privacyTimer) clearTimeout(this.privacyTimer);
    this.noteTimer = null;
    this.privacyTimer = null;
  }

  // Asks once per play id; call again when the id becomes known.
  askViewOnly(): void {
    const id = this.ctx.playId();
    if (this.disposed || id < 0 || id === this.asked) return;
    this.asked = id;
    this.policyHeard = false;
    nativeApi.playViewOnly(id).then(
      (on: unknown) => {
        if (this.disposed || this.policyHeard || this.ctx.playId() !== id) return;
        if (typeof on === "boolean") this.setViewOnly(on);
      },
      () => {},
    );
  }

  onPolicy(p: { id?: unknown; viewOnly?: unknown } | null | undefined): void {
    const id = this.ctx.playId();
    if (this.disposed || !p || id < 0 || Number(p.id) !== id) return;
    this.policyHeard = true;
    this.setViewOnly(p.viewOnly === true);
  }

  private setViewOnly(on: boolean): void {
    if (!on) {
      const was = this.current.hostViewOnly;
      this.set({ hostViewOnly: false });
      if (was) this.loadBox();
      return;
    }
    const id = this.id;
    const epoch = this.epoch;
    this.clearTimers();
    this.micGen++;
    this.cameraGen++;
    this.set({
      hostViewOnly: true,
      note: "",
      micOn: false,
      micWanted: false,
      cameraOn: false,
      cameraStarting: false,
      cameraWanted: false,
      privacyOn: false,
      privacyPending: false,
    });
    this.micStarted = false;
    this.cameraStarted = false;
    if (id >= 0) {
      this.queueMic(() => nativeApi.micStop(id).then(noop, noop));
      this.queueCamera(() => nativeApi.cameraStop(id).then(noop, noop));
    }
    this.ctx.onHostAudioNative?.(false);
  }

  private loadBox(): void {
    if (this.usable()) shareBoxes.load(false, this.id).catch(noop);
  }

  // New files in the host's box are told on the native video too.
  private onBoxes(): void {
    if (this.disposed || this.id < 0) return;
    const n = shareBoxes.get(false, this.id).theirs.length;
    const more = n - this.offered;
    this.offered = n;
    if (more > 0 && this.usable()) {
      nativeApi.renderToast(this.id, translate("box.newFiles", { name: this.peer(), n: more })).catch(noop);
    }
  }

  // Operations act only for a known, still-controlled session.
  private usable(): boolean {
    return !this.disposed && this.id >= 0 && this.ctx.playId() === this.id && !this.current.hostViewOnly;
  }

  private same(epoch: number): boolean {
    return !this.disposed && this.epoch === epoch;
  }

  private mine(peer: unknown): boolean {
    return this.id >= 0 && String(peer) === String(this.id);
  }

  flash(text: string, toast = false): void {
    if (this.disposed) return;
    if (this.noteTimer) clearTimeout(this.noteTimer);
    this.set({ note: text });
    this.noteTimer = setTimeout(() => {
      this.noteTimer = null;
      this.set({ note: "" });
    }, NOTE_MS);
    if (toast && this.id >= 0) nativeApi.renderToast(this.id, text).catch(noop);
  }

  // Start and stop never overtake each other.
  private queueMic(op: () => Promise<void>): void {
    this.micQueue = this.micQueue.then(op).catch(noop);
  }

  private queueCamera(op: () => Promise<void>): void {
    this.cameraQueue = this.cameraQueue.then(op).catch(noop);
  }

  settleMedia(): Promise<void> {
    return Promise.all([this.micQueue, this.cameraQueue]).then(noop);
  }

  toggleMic(): void {
    if (!this.usable()) return;
    const id = this.id;
    const epoch = this.epoch;
    const gen = ++this.micGen;
    if (this.current.micOn) {
      this.set({ micOn: false });
      this.micStarted = false;
      this.ctx.onHostAudioNative?.(false);
      this.queueMic(() => nativeApi.micStop(id).then(noop, noop));
      return;
    }
    this.set({ micOn: true });
    this.micStarted = true;
    this.queueMic(async () => {
      if (!this.same(epoch)) return;
      try {
        const native = await nativeApi.micStart(id);
        if (this.same(epoch) && gen === this.micGen) this.ctx.onHostAudioNative?.(native === true);
      } catch (e) {
        if (!this.same(epoch) || gen !== this.micGen) return;
        this.micStarted = false;
        this.set({ micOn: false });
        this.flash(translate("session.micError", { error: messageOf(e) }));
      }
    });
  }

  toggleCamera(): void {
    if (!this.usable() || this.current.cameraStarting) return;
    const id = this.id;
    const epoch = this.epoch;
    const gen = ++this.cameraGen;
    if (this.current.cameraOn) {
      this.set({ cameraOn: false });
      this.cameraStarted = false;
      this.queueCamera(() => nativeApi.cameraStop(id).then(noop, noop));
      return;
    }
    this.set({ cameraStarting: true });
    this.cameraStarted = true;
    this.queueCamera(async () => {
      if (!this.same(epoch)) return;
      try {
        await nativeApi.cameraStart(id);
        if (this.same(epoch) && gen === this.cameraGen) this.set({ cameraOn: true, cameraStarting: false });
      } catch (e) {
        if (!this.same(epoch) || gen !== this.cameraGen) return;
        this.cameraStarted = false;
        this.set({ cameraStarting: false, cameraOn: false });
        this.flash(translate("session.cameraError", { error: messageOf(e) }));
      }
    });
  }

  togglePrivacy(): void {
    const s = this.current;
    if (!this.usable() || s.privacyPending || !s.privacyAvailable) return;
    const was = s.privacyOn;
    const on = !was;
    if (!isShell) {
      this.set({ privacyOn: on });
      return;
    }
    const id = this.id;
    const epoch = this.epoch;
    this.set({ privacyOn: on, privacyPending: true });
    const revert = (text: string) => {
      if (this.privacyTimer) clearTimeout(this.privacyTimer);
      this.privacyTimer = null;
      this.set({ privacyOn: was, privacyPending: false });
      this.flash(text);
    };
    this.privacyTimer = setTimeout(() => {
      this.privacyTimer = null;
      if (this.same(epoch) && this.current.privacyPending) revert(translate("session.privacyRefused"));
    }, PRIVACY_WAIT_MS);
    nativeApi.privacySet(id, on).catch((e: unknown) => {
      if (this.same(epoch) && this.current.privacyPending) revert(messageOf(e));
    });
  }

  private onPrivacy(p: { id?: unknown; on?: unknown } | null | undefined): void {
    if (this.disposed || !p || !this.mine(p.id)) return;
    const on = p.on === true;
    const s = this.current;
    if (s.hostViewOnly) {
      this.set({ privacyAvailable: true });
      return;
    }
    if (s.privacyPending) {
      if (on !== s.privacyOn) {
        this.set({ privacyAvailable: true });
        return;
      }
      if (this.privacyTimer) clearTimeout(this.privacyTimer);
      this.privacyTimer = null;
      this.set({ privacyAvailable: true, privacyPending: false, privacyOn: on });
      return;
    }
    if (!on && s.privacyOn) this.flash(translate("session.privacyEnded"));
    this.set({ privacyAvailable: true, privacyOn: on });
  }

  private onWish(key: "micWanted" | "cameraWanted", p: { id?: unknown; wanted?: unknown } | null | undefined): void {
    if (this.disposed || !p || !this.mine(p.id) || this.current.hostViewOnly) return;
    this.set({ [key]: p.wanted === true } as Partial<ChannelsState>);
  }

  setChatInput(text: string): void {
    this.set({ chatInput: text });
  }

  markRead(): void {
    this.set({ unread: 0 });
  }

  private append(line: ChatLine): void {
    this.store.update((s) => ({ ...s, messages: [...s.messages, line].slice(-CHAT_CAP) }));
  }

  private onChat(p: Payload): void {
    if (this.disposed || !p || !this.mine(p.peer)) return;
    this.append({ me: false, text: String(p.text ?? "") });
    if (!openChats.isOpen(this.id)) this.store.update((s) => ({ ...s, unread: Math.min(CHAT_CAP, s.unread + 1) }));
  }

  async sendChatLine(): Promise<void> {
    const s = this.current;
    const text = s.chatInput.trim();
    if (!this.usable() || s.chatSending || text === "") return;
    const id = this.id;
    const epoch = this.epoch;
    this.set({ chatInput: "", chatSending: true, chatError: "" });
    try {
      await nativeApi.sendChat(id, text);
      if (!this.same(epoch)) return;
      this.append({ me: true, text });
      this.set({ chatSending: false });
    } catch (e) {
      if (!this.same(epoch)) return;
      const error = messageOf(e);
      // what the user typed meanwhile is never overwritten
      const back = this.current.chatInput === "" ? s.chatInput : this.current.chatInput;
      this.set({ chatSending: false, chatError: error !== "" ? error : translate("host.msgFailed"), chatInput: back });
    }
  }

  private onDataClip(p: Payload): void {
    if (this.disposed || !p || !this.mine(p.peer)) return;
    const text = String(p.text ?? "");
    if (!uiSettings.current().hostClipboard) {
      this.set({ pendingClip: text });
      this.flash(translate("session.clipboardOffered"));
      return;
    }
    const epoch = this.epoch;
    void copyText(text).then((ok) => {
      if (!this.same(epoch)) return;
      if (ok) this.flash(translate("session.clipboardRecv"), true);
      else {
        // kept for the copy button
        this.set({ pendingClip: text });
        this.flash(translate("session.clipboardOffered"));
      }
    });
  }

  async copyPendingClip(): Promise<void> {
    const text = this.current.pendingClip;
    if (!this.usable() || text === null) return;
    const epoch = this.epoch;
    const ok = await copyText(text);
    if (!this.same(epoch) || !ok) return;
    if (this.current.pendingClip === text) this.set({ pendingClip: null });
    this.flash(translate("session.clipboardRecv"));
  }

  private onFileRecv(p: Payload): void {
    if (this.disposed || !p || !this.mine(p.peer)) return;
    const name = String(p.name ?? "");
    this.flash(translate(p.ok === true ? "session.fileRecv" : "session.fileRecvFailed", { name }), true);
  }

  async sendClipboard(): Promise<void> {
    if (!this.usable()) return;
    const id = this.id;
    const epoch = this.epoch;
    let text: string;
    try {
      text = await readClipboardText();
    } catch {
      if (this.same(epoch)) this.flash(translate("session.clipboardError"));
      return;
    }
    if (!this.same(epoch)) return;
    if (text === "") {
      this.flash(translate("session.clipboardEmpty"));
      return;
    }
    try {
      await nativeApi.sendClipboard(id, text);
    } catch (e) {
      if (this.same(epoch)) this.flash(messageOf(e));
      return;
    }
    if (this.same(epoch)) this.flash(translate("session.clipboardSent"), true);
  }

  setFileInput(el: HTMLInputElement | null | undefined): void {
    this.fileInput = el ?? null;
  }

  pickFile(): void {
    if (this.usable()) this.fileInput?.click();
  }

  async onFilePicked(e: Event): Promise<void> {
    const input = (e.currentTarget ?? e.target) as HTMLInputElement | null;
    const file = input?.files?.[0] ?? null;
    if (input) input.value = "";
    if (!file || !this.usable()) return;
    const id = this.id;
    const epoch = this.epoch;
    const name = file.name;
    if (file.size > MAX_FILE_BYTES) {
      this.flash(translate("session.fileTooBig"));
      return;
    }
    this.flash(translate("session.fileSending", { name }));
    try {
      const data = await blobToBase64(file);
      if (!this.same(epoch)) return;
      await nativeApi.sendFile(id, name, data);
    } catch (err) {
      if (!this.same(epoch)) return;
      const why = messageOf(err);
      console.warn("[session] sending a file failed:", why);
      this.flash(translate("session.fileError", { name }));
      return;
    }
    if (this.same(epoch)) this.flash(translate("session.fileSent", { name }));
  }

  snapshot(): ChannelsSnapshot {
    const s = this.current;
    return {
      hostViewOnly: s.hostViewOnly,
      micOn: s.micOn,
      cameraOn: s.cameraOn,
      micWanted: s.micWanted,
      cameraWanted: s.cameraWanted,
      privacyAvailable: s.privacyAvailable,
      privacyOn: s.privacyOn,
      messages: s.messages.slice(),
      chatInput: s.chatInput,
      unread: s.unread,
      pendingClip: s.pendingClip,
    };
  }

  dispose(): void {
    if (this.disposed) return;
    this.leaveSession();
    this.id = -1;
    this.disposed = true;
    this.bag.dispose();
    this.stopBoxes?.();
    this.stopBoxes = null;
  }
}

function noop(): void {}
