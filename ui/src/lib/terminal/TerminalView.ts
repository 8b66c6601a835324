// One remote terminal's surface on the terminal widget: keys and pastes go
// out as bytes, output goes in, and what the widget has drawn is acknowledged
// so that the host slows down instead of the page filling up.

import "@xterm/xterm/css/xterm.css";
import { utf8Bytes } from "./api";

export const CONSUMED_BATCH_MS = 25;
export const FALLBACK_SIZE = { cols: 80, rows: 24 };

// The part of the widget this view uses.
export type Widget = {
  cols: number;
  rows: number;
  open(el: HTMLElement): void;
  write(data: Uint8Array | string, done?: () => void): void;
  paste(text: string): void;
  focus(): void;
  dispose(): void;
  hasSelection(): boolean;
  getSelection(): string;
  onData(run: (text: string) => void): unknown;
  onBinary(run: (text: string) => void): unknown;
  onResize(run: (size: { cols: number; rows: number }) => void): unknown;
  attachCustomKeyEventHandler(run: (ev: KeyboardEvent) => boolean): void;
  buffer?: { active: { cursorX: number } };
};
export type WidgetKit = { widget: Widget; fit(): void };
export type WidgetOptions = Record<string, unknown>;
export type LoadWidget = (options: WidgetOptions) => Promise<WidgetKit>;

export type TerminalViewHandlers = {
  onInput(bytes: Uint8Array): void;
  onResize(cols: number, rows: number): void;
  onConsumed(n: number): void;
  copy(text: string): void | Promise<unknown>;
  paste(): Promise<string> | string;
  mac: boolean;
};

async function loadXterm(options: WidgetOptions): Promise<WidgetKit> {
  const [{ Terminal }, { FitAddon }] = await Promise.all([import("@xterm/xterm"), import("@xterm/addon-fit")]);
  const widget = new Terminal(options);
  const fit = new FitAddon();
  widget.loadAddon(fit);
  return { widget: widget as unknown as Widget, fit: () => fit.fit() };
}

function cssVar(name: string, fallback: string): string {
  if (typeof document === "undefined") return fallback;
  const v = getComputedStyle(document.documentElement).getPropertyValue(name).trim();
  return v || fallback;
}

export function widgetOptions(mac: boolean): WidgetOptions {
  const ink = cssVar("--ink", "#061524");
  return {
    cursorBlink: true,
    fontFamily: cssVar("--font-mono", "ui-monospace, Menlo, monospace"),
    fontSize: 13,
    scrollback: 5000,
    macOptionIsMeta: mac,
    theme: {
      background: ink,
      foreground: "#e6edf3",
      cursor: cssVar("--glow", "#5ae0f0"),
      cursorAccent: ink,
      selectionBackground: "rgba(90, 224, 240, 0.3)",
    },
  };
}

// Copy or paste for this key, or null when it belongs to the terminal.
export function clipboardKey(ev: KeyboardEvent, mac: boolean): "copy" | "paste" | null {
  const chord = mac ? ev.metaKey && !ev.ctrlKey : ev.ctrlKey && ev.shiftKey && !ev.metaKey;
  if (!chord || ev.altKey) return null;
  const k = ev.code === "KeyC" || ev.key.toLowerCase() === "c" ? "c" : ev.code === "KeyV" || ev.key.toLowerCase() === "v" ? "v" : "";
  return k === "c" ? "copy" : k === "v" ? "paste" : null;
}

export class TerminalView {
  private kit: WidgetKit | null = null;
  private disposed = false;
  private pending: { data: Uint8Array | string; counted: boolean }[] = [];
  private unacked = 0;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private observer: ResizeObserver | null = null;

  constructor(
    private readonly handlers: TerminalViewHandlers,
    private readonly load: LoadWidget = loadXterm,
  ) {}

  async mount(el: HTMLElement): Promise<{ cols: number; rows: number }> {
    const kit = await this.load(widgetOptions(this.handlers.mac));
    if (this.disposed) {
      kit.widget.dispose();
      return { ...FALLBACK_SIZE };
    }
    this.kit = kit;
    const w = kit.widget;
    w.onData((text) => this.handlers.onInput(utf8Bytes(text)));
    // Binary data carries one byte per character.
    w.onBinary((text) => {
      const bytes = new Uint8Array(text.length);
      for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i) & 0xff;
      this.handlers.onInput(bytes);
    });
    w.onResize(({ cols, rows }) => this.handlers.onResize(cols, rows));
    w.attachCustomKeyEventHandler((ev) => this.key(ev));
    w.open(el);
    this.fit();
    if (typeof ResizeObserver !== "undefined") {
      this.observer = new ResizeObserver(() => this.fit());
      this.observer.observe(el);
    }
    for (const p of this.pending.splice(0)) this.toWidget(p.data, p.counted);
    return { cols: w.cols, rows: w.rows };
  }

  private key(ev: KeyboardEvent): boolean {
    const what = clipboardKey(ev, this.handlers.mac);
    if (what === null) return true;
    // The browser's own paste would reach the widget a second time.
    ev.preventDefault();
    if (ev.type === "keydown") {
      if (what === "copy") this.copySelection();
      else void this.pasteNow();
    }
    return false;
  }

  // Output of the host: counted once the widget has processed it.
  write(bytes: Uint8Array): void {
    if (this.disposed) return;
    if (!this.kit) {
      this.pending.push({ data: bytes, counted: true });
      this.count(bytes.length);
      return;
    }
    this.toWidget(bytes, false);
  }

  private toWidget(data: Uint8Array | string, counted: boolean): void {
    const w = this.kit!.widget;
    if (counted || typeof data === "string") w.write(data);
    else {
      const n = data.length;
      w.write(data, () => this.count(n));
    }
  }

  private count(n: number): void {
    if (this.disposed || n <= 0) return;
    this.unacked += n;
    if (this.timer !== null) return;
    this.timer = setTimeout(() => {
      this.timer = null;
      const sum = this.unacked;
      this.unacked = 0;
      if (!this.disposed && sum > 0) this.handlers.onConsumed(sum);
    }, CONSUMED_BATCH_MS);
  }

  // A dim line of its own, never counted as output.
  note(text: string): void {
    if (this.disposed) return;
    const atStart = this.kit?.widget.buffer?.active.cursorX === 0;
    const line = `${atStart ? "" : "\r\n"}\x1b[2m${text.replace(/\r?\n/g, "\r\n")}\x1b[0m\r\n`;
    if (!this.kit) this.pending.push({ data: line, counted: true });
    else this.kit.widget.write(line);
  }

  fit(): void {
    if (!this.kit || this.disposed) return;
    try {
      this.kit.fit();
    } catch {
      // a hidden element has no size; the next resize fits again
    }
  }

  focus(): void {
    this.kit?.widget.focus();
  }

  copySelection(): void {
    const w = this.kit?.widget;
    if (w && w.hasSelection()) void this.handlers.copy(w.getSelection());
  }

  async pasteNow(): Promise<void> {
    const text = await this.handlers.paste();
    if (text && this.kit && !this.disposed) this.kit.widget.paste(text);
  }

  get size(): { cols: number; rows: number } {
    return this.kit ? { cols: this.kit.widget.cols, rows: this.kit.widget.rows } : { ...FALLBACK_SIZE };
  }

  dispose(): void {
    if (this.disposed) return;
    this.disposed = true;
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    this.observer?.disconnect();
    this.kit?.widget.dispose();
    this.kit = null;
  }
}
