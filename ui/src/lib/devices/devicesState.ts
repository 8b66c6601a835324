// The devices page's lists and their refresh, kept apart from the view so
// that the ordering of answers can be tested without a page. An answer is
// applied only while the page lives and the account it was asked for is
// still the signed-in one.

import { normalizeId } from "./ids";
import { isDeviceId, type Alert, type Inventory, type LanDevice } from "./devicesText";

export type AccountDevice = {
  id: string;
  name: string;
  platform?: string;
  relay_id?: string | null;
  online?: boolean;
  current?: boolean;
  allow_agent?: boolean;
  alert_offline?: boolean;
  alert_disk?: boolean;
  can_wake?: boolean;
  app_version?: string | null;
  inventory?: Inventory | null;
  inventory_at?: string | number | null;
};

export type SharedDevice = AccountDevice & {
  owner_name?: string;
  orgs?: { name: string }[];
  groups?: { name: string }[] | string[];
  view_only?: boolean;
  shared_agent?: boolean;
  agents?: boolean;
};

export type GuestMachine = { relay_id?: string; online?: boolean; [key: string]: unknown };

export type StatusLike = { signed_in?: boolean; server?: string; user?: { id?: string } | null } | null;

export type DevicesApi = {
  accountDevices(): Promise<unknown>;
  sharedDevices(): Promise<unknown>;
  guestMachines(): Promise<unknown>;
  presence(ids: string[]): Promise<unknown>;
  alerts(): Promise<unknown>;
  passwordIds(): Promise<unknown>;
};

export type DevicesBook = {
  savedIds(): string[];
  nameOf(id: string): string | undefined;
  rename(id: string, name: string): void;
};

export type DevicesDeps = {
  api: DevicesApi;
  book: DevicesBook;
  // Worded error of a failed device list.
  errorText: (err: unknown) => string;
  // Called on every change the view shows.
  changed: () => void;
  // Called when the account changed: the edit dialogs close.
  accountChanged?: () => void;
};

export function accountKey(status: StatusLike): string {
  if (!status || !status.signed_in) return "";
  return JSON.stringify([status.server ?? "", status.user?.id ?? ""]);
}

const arr = <T>(v: unknown): T[] => (Array.isArray(v) ? (v as T[]) : []);
const byName = (a: { name?: string }, b: { name?: string }) => (a.name ?? "").localeCompare(b.name ?? "");

export function sortAccountDevices(list: AccountDevice[]): AccountDevice[] {
  return [...list].sort((a, b) => Number(!!b.current) - Number(!!a.current) || Number(!!b.online) - Number(!!a.online) || byName(a, b));
}

export function sortSharedDevices(list: SharedDevice[]): SharedDevice[] {
  return [...list].sort((a, b) => Number(!!b.online) - Number(!!a.online) || byName(a, b));
}

// The ids presence is asked about: saved device ids and online Android
// account devices, nine digits only.
export function presenceIds(saved: string[], devices: AccountDevice[]): string[] {
  const ids = new Set<string>();
  for (const s of saved) if (isDeviceId(s)) ids.add(normalizeId(s));
  for (const d of devices) if (d.platform === "android" && d.online && d.relay_id && isDeviceId(d.relay_id)) ids.add(normalizeId(d.relay_id));
  return [...ids];
}

export class DevicesState {
  key = "";
  accountDevices: AccountDevice[] = [];
  sharedDevices: SharedDevice[] = [];
  guestMachines: GuestMachine[] = [];
  presence: Set<string> = new Set();
  alerts: Alert[] = [];
  passwordIds: Set<string> = new Set();
  lan: LanDevice[] = [];
  error = "";

  private alive = true;
  private running = "";
  private again = false;

  constructor(private deps: DevicesDeps) {}

  private current(key: string): boolean {
    return this.alive && this.key === key;
  }

  // A new account status: a changed key closes the dialogs and, signed out,
  // empties the account lists at once; any status change refreshes.
  setStatus(status: StatusLike): void {
    const key = accountKey(status);
    if (key !== this.key) {
      this.key = key;
      this.deps.accountChanged?.();
      if (key === "") {
        this.accountDevices = [];
        this.sharedDevices = [];
        this.guestMachines = [];
        this.presence = new Set();
        this.alerts = [];
        this.error = "";
      }
      this.deps.changed();
    }
    void this.refresh();
  }

  // One refresh at a time for the key; a call during one runs once more after it.
  async refresh(): Promise<void> {
    const key = this.key;
    if (!this.alive) return;
    if (this.running === key && key !== "") {
      this.again = true;
      return;
    }
    this.running = key;
    try {
      do {
        this.again = false;
        await this.refreshOnce(key);
      } while (this.again && this.current(key));
    } finally {
      if (this.running === key) this.running = "";
    }
  }

  private async refreshOnce(key: string): Promise<void> {
    const { api, book } = this.deps;
    if (key !== "") {
      try {
        const devices = arr<AccountDevice>(await api.accountDevices());
        if (!this.current(key)) return;
        this.accountDevices = sortAccountDevices(devices);
        this.error = "";
      } catch (err) {
        if (!this.current(key)) return;
        this.error = this.deps.errorText(err);
      }
      for (const d of this.accountDevices) {
        const id = d.relay_id ? normalizeId(d.relay_id) : "";
        const name = (d.name ?? "").trim();
        if (!id || !name) continue;
        const old = book.nameOf(id);
        if (old !== undefined && old !== name) book.rename(id, name);
      }
      this.deps.changed();
    }
    const signedIn = key !== "";
    const ids = presenceIds(book.savedIds(), this.accountDevices);
    const [guests, shared, presence, alerts] = await Promise.allSettled([
      signedIn ? api.guestMachines() : Promise.resolve([]),
      signedIn ? api.sharedDevices() : Promise.resolve([]),
      signedIn && ids.length > 0 ? api.presence(ids) : Promise.resolve([]),
      signedIn ? api.alerts() : Promise.resolve([]),
    ]);
    if (!this.current(key)) return;
    if (guests.status === "fulfilled") this.guestMachines = arr<GuestMachine>(guests.value);
    if (shared.status === "fulfilled") this.sharedDevices = sortSharedDevices(arr<SharedDevice>(shared.value));
    if (presence.status === "fulfilled") this.presence = new Set(arr<string>(presence.value).map((i) => normalizeId(i)));
    if (alerts.status === "fulfilled") this.alerts = arr<Alert>(alerts.value);
    this.deps.changed();
    await this.reloadPasswordIds();
  }

  async reloadPasswordIds(): Promise<void> {
    const key = this.key;
    try {
      const ids = arr<string>(await this.deps.api.passwordIds());
      if (!this.current(key)) return;
      this.passwordIds = new Set(ids.map((i) => normalizeId(i)));
      this.deps.changed();
    } catch {
      // the last list stays
    }
  }

  async reloadGuests(): Promise<void> {
    const key = this.key;
    if (key === "") return;
    try {
      const list = arr<GuestMachine>(await this.deps.api.guestMachines());
      if (!this.current(key)) return;
      this.guestMachines = list;
      this.deps.changed();
    } catch {
      // the last list stays
    }
  }

  async reloadPresence(): Promise<void> {
    const key = this.key;
    if (key === "") return;
    const ids = presenceIds(this.deps.book.savedIds(), this.accountDevices);
    if (ids.length === 0) return;
    try {
      const list = arr<string>(await this.deps.api.presence(ids));
      if (!this.current(key)) return;
      this.presence = new Set(list.map((i) => normalizeId(i)));
      this.deps.changed();
    } catch {
      // the last list stays
    }
  }

  // Polled every few seconds: only a different list is news.
  setLan(value: unknown): void {
    if (!this.alive || !Array.isArray(value)) return;
    const lan = (value as LanDevice[]).filter((d) => d && typeof d === "object");
    if (JSON.stringify(lan) === JSON.stringify(this.lan)) return;
    this.lan = lan;
    this.deps.changed();
  }

  // Ids of account and shared devices, which the saved list leaves out.
  accountIds(): Set<string> {
    const ids = new Set<string>();
    for (const d of [...this.accountDevices, ...this.sharedDevices]) if (d.relay_id) ids.add(normalizeId(d.relay_id));
    return ids;
  }

  // The book's entries less the devices of the account or shared with it,
  // which their own sections show.
  savedOnly<T extends { id: string }>(records: T[]): T[] {
    const taken = this.accountIds();
    return records.filter((r) => !taken.has(normalizeId(r.id)));
  }

  guestFor(id: string): GuestMachine | undefined {
    const n = normalizeId(id);
    return this.guestMachines.find((g) => g.relay_id && normalizeId(g.relay_id) === n);
  }

  dispose(): void {
    this.alive = false;
  }
}
