// The main window's short notices about what peers sent: a stack of at most
// four, each gone after nine seconds; a box's further items join its notice.

import { Observable } from "../root/observable";

export const TOAST_MAX = 4;
export const TOAST_MS = 9000;
export const CLIP_PREVIEW_CHARS = 80;

export type ToastKind = "box" | "clip" | "file" | "fileFail" | "chat";
export type Toast = {
  key: number;
  kind: ToastKind;
  peer: string;
  // clip: the first characters; chat: the line; file: the file's name
  text: string;
  // box: the item names joined by ", " and their count
  names: string;
  count: number;
  box: { host: boolean; id: number } | null;
  copied: boolean;
};

export type ToastInput = Pick<Toast, "kind" | "peer"> & Partial<Pick<Toast, "text" | "names" | "count" | "box">>;

const boxKeyOf = (b: { host: boolean; id: number }) => `${b.host ? "h" : "c"}:${b.id}`;

export class ToastStack extends Observable {
  toasts: Toast[] = [];
  #next = 1;
  #timers = new Map<number, ReturnType<typeof setTimeout>>();

  add(t: ToastInput): Toast {
    if (t.kind === "box" && t.box) {
      const key = boxKeyOf(t.box);
      const same = this.toasts.find((x) => x.kind === "box" && x.box && boxKeyOf(x.box) === key);
      if (same) {
        const merged: Toast = {
          ...same,
          count: same.count + (t.count ?? 0),
          names: [same.names, t.names ?? ""].filter((n) => n !== "").join(", "),
        };
        this.toasts = this.toasts.map((x) => (x.key === same.key ? merged : x));
        this.#arm(merged.key);
        this.changed();
        return merged;
      }
    }
    const toast: Toast = {
      key: this.#next++,
      kind: t.kind,
      peer: t.peer,
      text: t.kind === "clip" ? (t.text ?? "").slice(0, CLIP_PREVIEW_CHARS) : (t.text ?? ""),
      names: t.names ?? "",
      count: t.count ?? 0,
      box: t.box ?? null,
      copied: false,
    };
    const kept = [...this.toasts, toast];
    while (kept.length > TOAST_MAX) this.#drop(kept.shift()!.key);
    this.toasts = kept;
    this.#arm(toast.key);
    this.changed();
    return toast;
  }

  close(key: number): void {
    this.#drop(key);
    this.toasts = this.toasts.filter((t) => t.key !== key);
    this.changed();
  }

  markCopied(key: number): void {
    this.toasts = this.toasts.map((t) => (t.key === key ? { ...t, copied: true } : t));
    this.changed();
  }

  dispose(): void {
    for (const t of this.#timers.values()) clearTimeout(t);
    this.#timers.clear();
  }

  #arm(key: number): void {
    this.#drop(key);
    this.#timers.set(
      key,
      setTimeout(() => this.close(key), TOAST_MS),
    );
  }

  #drop(key: number): void {
    const t = this.#timers.get(key);
    if (t !== undefined) clearTimeout(t);
    this.#timers.delete(key);
  }
}
