// Turns the pointer, wheel and keyboard of one session view into input for the
// host, and switches the native keyboard capture on and off with control.
// Every input command is fire-and-forget: a lost one is never retried, since a
// late press is worse than a missing one. Nothing here writes a key, a
// character or a position anywhere (it may be a password typed on the host).

import { writable, type Readable } from "svelte/store";
import { invokeCommand, nativeApi } from "../../native/commands";
import { events, subscriptionBag } from "../../native/events";
import { currentPlatform, type Platform } from "../../native/platform";
import { emit } from "../../shell/ipc";
import { fitRect, isOutside, normalise, normaliseClamped, type Box, type Point } from "../geometry";
import { DragOutState, type DragOutStep } from "./drag_out";
import { linuxKeyCode } from "./keycodes";

export const POINTER_SEND_INTERVAL_MS = 4;
export const WHEEL_LINE_PX = 40;
export const WHEEL_PAGE_FALLBACK_PX = 800;

// Keys that never end a dead-key sequence.
const DEAD_KEY_MODIFIERS = new Set(["Shift", "Control", "Alt", "AltGraph", "Meta", "CapsLock"]);

// What the session view tells the controller, read each time it is needed.
export type InputContext = {
  playId: () => number;
  canControl: () => boolean | undefined;
  wsPort: () => number;
  native: () => boolean;
  mode: () => "remote" | "game";
  canvas: () => HTMLElement | null | undefined;
  streamW: () => number;
  streamH: () => number;
  fitMode: () => string;
  dragOut: () => boolean;
  immersiveAvailable: () => boolean;
  onToggleImmersive: () => void;
  onExitImmersive: () => void;
};

// The clock and the frame source; the page's own unless a test gives others.
export type InputTiming = {
  now: () => number;
  requestFrame: (cb: () => void) => number;
  cancelFrame: (handle: number) => void;
  platform: () => Platform;
};

type PointerLike = { clientX: number; clientY: number; button: number; pointerId?: number; preventDefault?: () => void };
type WheelLike = { deltaX: number; deltaY: number; deltaMode: number; preventDefault?: () => void };

// Page button numbers to the host's: primary 0, secondary 1, middle 2.
export function hostButton(pageButton: number): number | null {
  if (pageButton === 0) return 0;
  if (pageButton === 2) return 1;
  if (pageButton === 1) return 2;
  return null;
}

const ignore = () => undefined;
// Fire-and-forget: the answer, or its failure, matters to nobody.
const fire = (p: Promise<unknown>) => {
  Promise.resolve(p).catch(ignore);
};

function editableFocus(): boolean {
  const el = typeof document === "undefined" ? null : document.activeElement;
  if (!el) return false;
  const tag = el.tagName;
  if (tag === "INPUT" || tag === "TEXTAREA" || tag === "SELECT") return true;
  return (el as HTMLElement).isContentEditable === true;
}

function defaultTiming(): InputTiming {
  return {
    now: () => performance.now(),
    requestFrame: (cb) => window.requestAnimationFrame(() => cb()),
    cancelFrame: (h) => window.cancelAnimationFrame(h),
    platform: () => currentPlatform(),
  };
}

export class InputController {
  private readonly ctx: InputContext;
  private readonly timing: InputTiming;

  private readonly controllingStore = writable(false);
  private readonly immersiveStore = writable(false);
  readonly controlling: Readable<boolean> = { subscribe: this.controllingStore.subscribe };
  readonly immersive: Readable<boolean> = { subscribe: this.immersiveStore.subscribe };
  private isControlling = false;
  private isImmersive = false;

  private pos: Point | null = null;
  private moveWaiting = false;
  private lastSend = -Infinity;
  private swallowUp = false;
  private wheelDx = 0;
  private wheelDy = 0;
  private readonly heldButtons = new Set<number>();
  private readonly heldKeys = new Set<number>();
  private readonly charKeys = new Set<string>();
  private readonly deadKeys = new Set<string>();
  private deadPending = false;
  readonly dragOut = new DragOutState();

  private frame: number | null = null;
  private resizeObserver: ResizeObserver | null = null;
  private watchedCanvas: HTMLElement | null = null;
  private readonly bag = subscriptionBag();
  private destroyed = false;
  private run = 0;

  constructor(ctx: InputContext, timing: Partial<InputTiming> = {}) {
    this.ctx = ctx;
    this.timing = { ...defaultTiming(), ...timing };
    window.addEventListener("keydown", this.keyDown, true);
    window.addEventListener("keyup", this.keyUp, true);
    window.addEventListener("blur", this.windowBlur);
    window.addEventListener("focus", this.windowFocus);
    this.bag.add(
      events.dragOutStarted((p: { id?: number }) => this.dragOutStarted(p)),
      events.dragOutEnded((p: DragOutEnded) => this.dragOutEnded(p)),
    );
  }

  get controllingNow(): boolean {
    return this.isControlling;
  }

  get immersiveNow(): boolean {
    return this.isImmersive;
  }

  // The host keeps nothing held once the view goes away.
  destroy(): Promise<void> {
    if (this.destroyed) return Promise.resolve();
    const stopped = this.stopControl();
    this.destroyed = true;
    window.removeEventListener("keydown", this.keyDown, true);
    window.removeEventListener("keyup", this.keyUp, true);
    window.removeEventListener("blur", this.windowBlur);
    window.removeEventListener("focus", this.windowFocus);
    this.bag.dispose();
    return stopped;
  }

  controllable(): boolean {
    if (this.ctx.canControl() === false) return false;
    return this.ctx.wsPort() > 0 || (this.ctx.native() && this.ctx.mode() === "remote");
  }

  private get id(): number {
    return this.ctx.playId();
  }

  // True when control is on after the call.
  startControl(): boolean {
    if (this.destroyed || this.isControlling) return this.isControlling;
    if (!this.controllable()) return false;
    const id = this.id;
    const run = ++this.run;
    this.setControlling(true);
    const canvas = this.ctx.canvas();
    try {
      canvas?.focus({ preventScroll: true });
    } catch {
      // A canvas that cannot take focus still gets the window's keys.
    }
    nativeApi.kbdCaptureStart(id, this.isImmersive).then(
      () => {
        // Control ended while the capture was starting: end that capture too.
        if (!this.isControlling) fire(nativeApi.kbdCaptureStop(id));
      },
      () => {
        // A failure of an earlier run never ends a later one.
        if (this.isControlling && run === this.run) void this.stopControl();
      },
    );
    if (this.ctx.native()) fire(nativeApi.kbdEngage());
    fire(invokeCommand("confine_pointer", { on: true }));
    this.watchArea(canvas ?? null);
    this.scheduleFrame();
    return this.isControlling;
  }

  // Resolves once the host side's capture stop has answered.
  stopControl(): Promise<void> {
    const wasImmersive = this.isImmersive;
    this.setImmersive(false);
    this.moveWaiting = false;
    this.wheelDx = 0;
    this.wheelDy = 0;
    this.swallowUp = false;
    let stopped: Promise<void> = Promise.resolve();
    if (this.isControlling) {
      this.setControlling(false);
      this.unwatchArea();
      if (this.frame !== null) {
        this.timing.cancelFrame(this.frame);
        this.frame = null;
      }
      stopped = nativeApi.kbdCaptureStop(this.id).then(ignore, ignore);
      this.releaseHeld();
    }
    if (wasImmersive) this.ctx.onExitImmersive();
    return stopped;
  }

  async startImmersive(): Promise<boolean> {
    await this.stopControl();
    this.setImmersive(true);
    const started = this.startControl();
    if (!started) this.setImmersive(false);
    return started;
  }

  // ---- pointer ----

  private contentRect(): Box | null {
    const canvas = this.ctx.canvas();
    if (!canvas) return null;
    const r = canvas.getBoundingClientRect();
    return fitRect({ left: r.left, top: r.top, width: r.width, height: r.height }, this.ctx.streamW(), this.ctx.streamH(), this.ctx.fitMode());
  }

  private sendPointer(): void {
    if (!this.pos) return;
    this.moveWaiting = false;
    this.lastSend = this.timing.now();
    fire(nativeApi.inputPointer(this.id, this.pos.x, this.pos.y));
  }

  onMove(e: PointerLike): void {
    if (!this.isControlling || this.isImmersive) return;
    const rect = this.contentRect();
    if (!rect) return;
    const pos = normaliseClamped({ x: e.clientX, y: e.clientY }, rect);
    if (!pos) return;
    this.pos = pos;
    const outside = isOutside({ x: e.clientX, y: e.clientY }, rect);
    if (this.dragOut.shouldAsk(this.heldButtons.has(0), outside, this.ctx.dragOut())) {
      nativeApi.dragOut(this.id).then(
        (ok: unknown) => this.dragOut.answer(ok === true),
        () => this.dragOut.answer(false),
      );
    }
    if (this.timing.now() - this.lastSend >= POINTER_SEND_INTERVAL_MS) this.sendPointer();
    else this.moveWaiting = true;
  }

  // The pointer left: a move still waiting is not worth sending.
  clearMove(): void {
    this.moveWaiting = false;
  }

  onDown(e: PointerLike): void {
    if (this.isImmersive) return;
    if (!this.isControlling) {
      const started = this.startControl();
      this.swallowUp = true;
      if (started) {
        const rect = this.contentRect();
        const pos = rect ? normaliseClamped({ x: e.clientX, y: e.clientY }, rect) : null;
        if (pos) {
          this.pos = pos;
          this.moveWaiting = true;
        }
      }
      return;
    }
    e.preventDefault?.();
    const rect = this.contentRect();
    const pos = rect ? normaliseClamped({ x: e.clientX, y: e.clientY }, rect) : null;
    if (!pos) return;
    this.pos = pos;
    this.capture(e, true);
    this.sendPointer();
    const button = hostButton(e.button);
    if (button === null) return;
    if (button === 0) this.dragOut.press();
    this.heldButtons.add(button);
    fire(nativeApi.inputButton(this.id, button, true));
  }

  onUp(e: PointerLike): void {
    if (this.isImmersive) return;
    if (this.swallowUp) {
      this.swallowUp = false;
      return;
    }
    if (!this.isControlling) return;
    const button = hostButton(e.button);
    if (button === null) return;
    if (button === 0) {
      const rect = this.contentRect();
      const outside = rect ? isOutside({ x: e.clientX, y: e.clientY }, rect) : true;
      const result = this.dragOut.release(outside, this.timing.now());
      if (result !== "nothing") {
        this.heldButtons.delete(0);
        if (result === "cancel") fire(nativeApi.dragOutCancel(this.id, true));
        this.capture(e, false);
        return;
      }
    }
    this.heldButtons.delete(button);
    fire(nativeApi.inputButton(this.id, button, false));
    this.capture(e, false);
  }

  onWheel(e: WheelLike): void {
    if (!this.isControlling || this.isImmersive) return;
    e.preventDefault?.();
    const unit = e.deltaMode === 1 ? WHEEL_LINE_PX : e.deltaMode === 2 ? this.pagePx() : 1;
    this.wheelDx += e.deltaX * unit;
    this.wheelDy += e.deltaY * unit;
  }

  private pagePx(): number {
    const canvas = this.ctx.canvas();
    const h = canvas ? canvas.getBoundingClientRect().height || canvas.clientHeight : 0;
    return h > 0 ? h : WHEEL_PAGE_FALLBACK_PX;
  }

  private capture(e: PointerLike, on: boolean): void {
    const canvas = this.ctx.canvas();
    if (!canvas || e.pointerId === undefined) return;
    try {
      if (on) canvas.setPointerCapture(e.pointerId);
      else canvas.releasePointerCapture(e.pointerId);
    } catch {
      // The pointer is already gone; nothing to hold or free.
    }
  }

  // ---- frame loop ----

  private scheduleFrame(): void {
    if (this.frame !== null) return;
    this.frame = this.timing.requestFrame(() => {
      this.frame = null;
      if (!this.isControlling) return;
      this.onFrame();
      this.scheduleFrame();
    });
  }

  private onFrame(): void {
    if (this.moveWaiting) this.sendPointer();
    if (this.wheelDx !== 0 || this.wheelDy !== 0) {
      const dx = this.wheelDx;
      const dy = this.wheelDy;
      this.wheelDx = 0;
      this.wheelDy = 0;
      fire(nativeApi.inputScroll(this.id, dx, dy));
    }
  }

  // ---- capture area and pointer presence ----

  private sendArea = (): void => {
    if (!this.isControlling) return;
    const canvas = this.ctx.canvas();
    if (!canvas) return;
    const r = canvas.getBoundingClientRect();
    fire(nativeApi.kbdCaptureArea(r.left, r.top, r.width, r.height));
  };

  private pointerEnter = (): void => {
    if (this.isControlling) fire(nativeApi.kbdCapturePointer(true));
  };

  private pointerLeave = (): void => {
    if (this.isControlling) fire(nativeApi.kbdCapturePointer(false));
  };

  private watchArea(canvas: HTMLElement | null): void {
    this.sendArea();
    window.addEventListener("resize", this.sendArea);
    if (!canvas) return;
    this.watchedCanvas = canvas;
    canvas.addEventListener("pointerenter", this.pointerEnter);
    canvas.addEventListener("pointerleave", this.pointerLeave);
    if (typeof ResizeObserver !== "undefined") {
      this.resizeObserver = new ResizeObserver(() => this.sendArea());
      this.resizeObserver.observe(canvas);
    }
  }

  private unwatchArea(): void {
    window.removeEventListener("resize", this.sendArea);
    this.resizeObserver?.disconnect();
    this.resizeObserver = null;
    const canvas = this.watchedCanvas;
    this.watchedCanvas = null;
    if (!canvas) return;
    canvas.removeEventListener("pointerenter", this.pointerEnter);
    canvas.removeEventListener("pointerleave", this.pointerLeave);
  }

  // ---- focus ----

  private windowBlur = (): void => {
    if (!this.isControlling) return;
    if (this.isImmersive) {
      void this.stopControl();
      return;
    }
    this.releaseHeld();
  };

  private windowFocus = (): void => {
    if (this.isControlling) fire(invokeCommand("confine_pointer", { on: true }));
  };

  // In this order: the drag out decides about the primary button, then every
  // button still held goes up, then every key, then the pointer is freed.
  private releaseHeld(): void {
    const id = this.id;
    if (this.heldButtons.has(0)) {
      const step = this.dragOut.blur();
      if (step === "cancel") {
        this.heldButtons.delete(0);
        fire(nativeApi.dragOutCancel(id, true));
      } else if (step === "defer") {
        // The native drag goes on and ends with its own event.
        this.heldButtons.delete(0);
      }
    }
    for (const button of this.heldButtons) fire(nativeApi.inputButton(id, button, false));
    this.heldButtons.clear();
    for (const code of this.heldKeys) fire(nativeApi.inputKey(id, code, false));
    this.heldKeys.clear();
    this.charKeys.clear();
    this.deadKeys.clear();
    this.deadPending = false;
    fire(invokeCommand("confine_pointer", { on: false }));
  }

  // ---- drag out events ----

  private dragOutStarted(p: { id?: number } | null | undefined): void {
    const id = this.id;
    if (id < 0 || !p || p.id !== id) return;
    this.dragOut.started();
  }

  private dragOutEnded(p: DragOutEnded | null | undefined): void {
    const id = this.id;
    if (id < 0 || !p || p.id !== id) return;
    let point: Point | null = null;
    if (typeof p.x === "number" && typeof p.y === "number") {
      const rect = this.contentRect();
      // A drag that ended beside the picture has no place on the host.
      if (rect) point = normalise({ x: p.x, y: p.y }, rect);
    }
    const result = this.dragOut.ended(p.dropped === true, point, this.timing.now());
    this.heldButtons.delete(0);
    const steps: DragOutStep[] = result === "cancel" ? [] : result;
    // The host's button goes up after the end has reached it, whatever it answered.
    nativeApi
      .dragOutEnd(id, Number(p.seq) || 0, p.dropped === true, result === "cancel")
      .catch(ignore)
      .then(() => {
        for (const step of steps) {
          if (step.kind === "move") fire(nativeApi.inputPointer(id, step.x, step.y));
          else fire(nativeApi.inputButton(id, 0, false));
        }
      });
  }

  // ---- keyboard ----

  private keyDown = (e: KeyboardEvent): void => this.onKey(e, true);
  private keyUp = (e: KeyboardEvent): void => this.onKey(e, false);

  private halt(e: KeyboardEvent): void {
    e.preventDefault();
    e.stopImmediatePropagation();
  }

  private immersiveHotKey(e: KeyboardEvent): boolean {
    if (!this.ctx.immersiveAvailable()) return false;
    if (letterOf(e) !== "i" || !e.shiftKey || e.altKey) return false;
    const mac = this.timing.platform() === "macos";
    const chord = mac ? e.metaKey && !e.ctrlKey : e.ctrlKey && !e.metaKey;
    return chord && !editableFocus();
  }

  onKey(e: KeyboardEvent, down: boolean): void {
    if (this.destroyed) return;
    if (down && this.immersiveHotKey(e)) {
      this.halt(e);
      if (!e.repeat) this.ctx.onToggleImmersive();
      return;
    }
    if (!this.isControlling) return;
    const code = e.code;
    const letter = letterOf(e);
    if (down && (e.ctrlKey || e.metaKey) && e.shiftKey && code === "F12") {
      this.halt(e);
      void this.stopControl();
      return;
    }
    if (down && e.ctrlKey && e.altKey && letter === "z") {
      this.halt(e);
      void this.stopControl();
      return;
    }
    if (down && e.ctrlKey && e.shiftKey && letter === "q") {
      this.halt(e);
      void this.stopControl();
      emit("kbd-leave").catch(ignore);
      return;
    }
    const remoteText = this.ctx.mode() === "remote" && !this.isImmersive;
    if (remoteText && e.key === "Dead") {
      if (down) {
        this.deadKeys.add(code);
        this.deadPending = true;
      } else {
        this.deadKeys.delete(code);
      }
      return;
    }
    if (!down && this.deadKeys.has(code)) {
      this.deadKeys.delete(code);
      return;
    }
    if (!down && this.charKeys.has(code)) {
      this.charKeys.delete(code);
      e.preventDefault();
      return;
    }
    const endsDead = down && !DEAD_KEY_MODIFIERS.has(e.key);
    if (down && remoteText && this.isTextKey(e)) {
      e.preventDefault();
      const kc = linuxKeyCode(code);
      if (kc !== 0 && this.heldKeys.has(kc)) {
        this.heldKeys.delete(kc);
        fire(nativeApi.inputKey(this.id, kc, false));
      }
      this.charKeys.add(code);
      fire(nativeApi.inputChar(this.id, e.key));
      this.deadPending = false;
      return;
    }
    if (endsDead) this.deadPending = false;
    const kc = linuxKeyCode(code);
    if (kc === 0) return;
    e.preventDefault();
    if (down) {
      this.charKeys.delete(code);
      this.heldKeys.add(kc);
    } else {
      this.heldKeys.delete(kc);
    }
    fire(nativeApi.inputKey(this.id, kc, down));
  }

  private isTextKey(e: KeyboardEvent): boolean {
    const chars = [...(e.key ?? "")];
    if (chars.length !== 1 || chars[0].codePointAt(0)! < 32) return false;
    if (e.code === "Tab") return false;
    if (e.code === "Space" && !this.deadPending) return false;
    // AltGraph reports itself as Ctrl and Alt on some systems; the character it gives is still text.
    const altGraph = typeof e.getModifierState === "function" && e.getModifierState("AltGraph");
    if (altGraph) return !e.metaKey;
    return !e.ctrlKey && !e.metaKey && !e.altKey;
  }

  // ---- state ----

  private setControlling(on: boolean): void {
    this.isControlling = on;
    this.controllingStore.set(on);
  }

  private setImmersive(on: boolean): void {
    this.isImmersive = on;
    this.immersiveStore.set(on);
  }
}

type DragOutEnded = { id?: number; x?: number | null; y?: number | null; dropped?: boolean; seq?: number };

// The letter a chord names: the key's own value when it is a single letter
// (what the user sees on the key), else the physical key's letter.
function letterOf(e: KeyboardEvent): string {
  const key = e.key ?? "";
  if (key.length === 1 && /[a-z]/i.test(key)) return key.toLowerCase();
  const m = /^Key([A-Z])$/.exec(e.code ?? "");
  return m ? m[1].toLowerCase() : "";
}
