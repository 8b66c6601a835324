// The passwords hosts ask for while this device connects to them: one prompt
// at a time, in the order the hosts asked. A password armed for an
// auto-connect answers its target's first request without a prompt.

import { nativeApi } from "../native/commands";
import { translate } from "../texts";
import { Observable } from "./observable";

export type PromptRequest = { req: number; peer: string };
export type AutoAnswer = { target: string; password: string };

export type PasswordPromptsDeps = {
  submit: (req: number, password: string | null) => Promise<unknown>;
  begin: (peer: string) => void;
  resume: (peer: string) => void;
  wrongPassword: () => string;
};

// Ids are typed with spaces and addresses with or without their port.
export function peerMatches(a: string, b: string): boolean {
  const x = String(a).replace(/\s+/g, "");
  const y = String(b).replace(/\s+/g, "");
  if (x === y) return true;
  const cut = (s: string) => (s.includes(":") ? s.slice(0, s.lastIndexOf(":")) : null);
  return cut(x) === y || cut(y) === x;
}

export function nativePromptDeps(tabs: { notifyAuthStart: (p: string) => void; notifyAuthSubmit: (p: string) => void }): PasswordPromptsDeps {
  return {
    submit: (req, password) => nativeApi.submitPassword(req, password as string),
    begin: (peer) => tabs.notifyAuthStart(peer),
    resume: (peer) => tabs.notifyAuthSubmit(peer),
    wrongPassword: () => translate("pw.error"),
  };
}

export class PasswordPrompts extends Observable {
  queue: PromptRequest[] = [];
  checkingReq: number | null = null;
  input = "";
  error = "";
  auto: AutoAnswer | null = null;
  autoReq: number | null = null;
  disposed = false;

  constructor(private readonly deps: PasswordPromptsDeps) {
    super();
  }

  get current(): PromptRequest | null {
    return this.queue[0] ?? null;
  }

  get checking(): boolean {
    return this.current !== null && this.checkingReq === this.current.req;
  }

  get length(): number {
    return this.queue.length;
  }

  // Event "auth-prompt".
  prompted(event: PromptRequest): void {
    const { req, peer } = event;
    if (this.disposed || req === this.autoReq || this.queue.some((q) => q.req === req)) return;
    if (this.auto !== null && peerMatches(peer, this.auto.target)) {
      const { password } = this.auto;
      this.auto = null;
      this.autoReq = req;
      this.changed();
      this.#send(req, password);
      return;
    }
    if (this.checking && this.current!.peer === peer) {
      // The host asked again: the password was wrong.
      this.queue = [{ req, peer }, ...this.queue.slice(1)];
      this.checkingReq = null;
      this.error = this.deps.wrongPassword();
    } else {
      if (this.queue.length === 0) this.#clearForm();
      this.queue = [...this.queue, { req, peer }];
    }
    this.changed();
    this.deps.begin(peer);
  }

  setInput(text: string): void {
    this.input = text;
    this.changed();
  }

  submit(): void {
    const head = this.current;
    if (head === null || this.checking) return;
    this.checkingReq = head.req;
    this.error = "";
    this.changed();
    this.deps.resume(head.peer);
    this.#send(head.req, this.input);
  }

  cancel(): void {
    const head = this.current;
    if (head === null) return;
    this.#remove(0);
    this.deps.resume(head.peer);
    this.#send(head.req, null);
  }

  // A connect attempt to `target` ended: its prompt has nothing to answer.
  closeFor(target: string): void {
    const i = this.queue.findIndex((q) => peerMatches(q.peer, target));
    if (i >= 0) this.#remove(i);
  }

  armAuto(target: string, password: string): void {
    this.auto = { target, password };
    this.changed();
  }

  dispose(): void {
    this.disposed = true;
  }

  #remove(i: number): void {
    this.queue = this.queue.filter((_, j) => j !== i);
    if (i === 0) this.#clearForm();
    this.changed();
  }

  #clearForm(): void {
    this.input = "";
    this.error = "";
    this.checkingReq = null;
  }

  #send(req: number, password: string | null): void {
    try {
      void this.deps.submit(req, password).catch(() => {});
    } catch {
      // the host times the request out on its own
    }
  }
}
