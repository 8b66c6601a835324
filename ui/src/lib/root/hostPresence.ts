// This device as a host: its id, its one-time password and whether it is
// online. Every await of a round may be overtaken (the user goes offline, the
// account stops allowing it, a newer round starts), so each round checks that
// it is still the current one before it writes anything.

import { nativeApi } from "../native/commands";
import { isShell } from "../native/shell";
import { translate } from "../texts";
import { messageOf, Observable } from "./observable";

export const OFFLINE_ID = "—";
const INCOMPATIBLE = "incompatible protocol version";
// The dispatcher's answer for a command whose feature this build lacks.
const NOT_BUILT = "not available in this build";

export type Config = Record<string, unknown>;
export type PresenceFailure = { incompatible: boolean; message: string };

export type HostPresenceDeps = {
  allowed: () => boolean;
  config: () => Promise<Config>;
  register: () => Promise<string>;
  password: () => Promise<string>;
  newPassword: () => Promise<string>;
  failure: (e: unknown) => PresenceFailure;
};

// The status bar's wording of a lost connection inside the shell.
export function withRetry(text: string): string {
  return text + " — " + translate("status.willRetry");
}

export function presenceFailure(e: unknown, inShell = isShell): PresenceFailure {
  const text = messageOf(e);
  if (text.includes(INCOMPATIBLE)) return { incompatible: true, message: translate("connErr.incompatibleVersion") };
  return { incompatible: false, message: inShell ? withRetry(text) : text };
}

export function nativePresenceDeps(allowed: () => boolean): HostPresenceDeps {
  return {
    allowed,
    config: () => nativeApi.getConfig() as Promise<Config>,
    register: async () => String(await nativeApi.goOnline()),
    // A host without the one-time password command is still online: it has
    // no password to show, and going online again would end its sessions.
    password: async () => {
      try {
        return String(await nativeApi.sessionPassword());
      } catch (e) {
        if (messageOf(e) === NOT_BUILT) return "";
        throw e;
      }
    },
    newPassword: async () => String(await nativeApi.newPassword()),
    failure: (e) => presenceFailure(e),
  };
}

export class HostPresence extends Observable {
  id = OFFLINE_ID;
  password = "";
  online = false;
  connecting = false;
  error = "";
  versionBlocked = false;
  config: Config | null = null;

  #active = true;
  #epoch = 0;
  #configRevision = 0;
  #passwordRevision = 0;
  #pending: Promise<void> | null = null;
  #rerun = false;

  constructor(private readonly deps: HostPresenceDeps) {
    super();
  }

  get active(): boolean {
    return this.#active;
  }

  // Resolves when the rounds it started (or joined) have ended.
  goOnline(): Promise<void> {
    if (!this.#active || !this.deps.allowed()) return this.#pending ?? Promise.resolve();
    this.#epoch++;
    this.#rerun = true;
    this.versionBlocked = false;
    this.error = "";
    this.connecting = true;
    this.changed();
    if (!this.#pending) {
      this.#pending = this.#drain().finally(() => {
        this.#pending = null;
        if (this.#rerun && this.#active) {
          void this.goOnline();
        } else if (this.#active && this.connecting) {
          this.connecting = false;
          this.changed();
        }
      });
    }
    return this.#pending;
  }

  async #drain(): Promise<void> {
    while (this.#rerun && this.#active) {
      this.#rerun = false;
      const epoch = this.#epoch;
      const stale = () => epoch !== this.#epoch || !this.#active || !this.deps.allowed();
      try {
        await this.refreshConfig();
        if (stale()) continue;
        const id = await this.deps.register();
        if (stale()) continue;
        const revision = this.#passwordRevision;
        const password = await this.deps.password();
        if (stale()) continue;
        this.id = id;
        if (revision === this.#passwordRevision) this.password = password;
        this.online = true;
        this.changed();
      } catch (e) {
        if (stale()) continue;
        const failure = this.deps.failure(e);
        this.offline(failure.message);
        if (failure.incompatible) {
          this.versionBlocked = true;
          this.changed();
        }
      }
    }
  }

  // A failed read keeps the last config: a local read must not take the
  // host offline.
  async refreshConfig(): Promise<void> {
    const revision = ++this.#configRevision;
    try {
      const config = await this.deps.config();
      if (revision !== this.#configRevision || !this.#active) return;
      this.config = config;
      this.changed();
    } catch {
      // kept as it was
    }
  }

  async refreshPassword(): Promise<void> {
    if (!this.online || !this.#active) return;
    const revision = ++this.#passwordRevision;
    const epoch = this.#epoch;
    try {
      const password = await this.deps.newPassword();
      if (epoch !== this.#epoch || revision !== this.#passwordRevision || !this.#active) return;
      this.password = password;
      this.changed();
    } catch {
      // the old password still stands
    }
  }

  passwordChanged(password: string): void {
    if (!this.#active || !this.deps.allowed() || !(this.online || this.connecting)) return;
    this.#passwordRevision++;
    this.password = password;
    this.changed();
  }

  idChanged(id: string): void {
    if (!this.#active || !this.online) return;
    this.id = id;
    this.changed();
  }

  offline(message?: string): void {
    this.#epoch++;
    this.#passwordRevision++;
    this.#rerun = false;
    this.online = false;
    this.connecting = false;
    this.id = OFFLINE_ID;
    this.password = "";
    if (message !== undefined) this.error = message;
    this.changed();
  }

  incompatible(message: string): void {
    this.offline(message);
    this.versionBlocked = true;
    this.changed();
  }

  dispose(): void {
    this.#active = false;
    this.#configRevision++;
    this.offline();
  }
}
