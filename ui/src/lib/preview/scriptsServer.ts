// The account server's scripts and runs, simulated for the preview.

import { scriptTarget } from "../native/scripts";
import { clone, fail, type Device, type PreviewState } from "./state";

const RUNS_SHOWN = 20;
const PREVIEW_CHARS = 200;
const COMPLETION_MS = 1_500;
const DEFAULT_TIMEOUT_S = 60;

const OFFLINE = "The device is offline.";
const COMMANDS_OFF = 'Commands are off on this device. Turn on "Allow AI agents to run commands" on it, on the AI agent page of Kestrune.';

type Script = { id: string; name: string; body: string; created_at: string; updated_at: string };
type Result = {
  device_id: string; device_name: string; platform: string; state: string;
  exit_code: number | null; stdout: string; stderr: string; error: string | null; finished_at: string | null;
};
type Run = { id: string; name: string; body: string; timeout_seconds: number; created_at: string; results: Result[] };
type Server = { scripts: Script[]; runs: Run[]; counter: number };

function server(s: PreviewState): Server {
  if (!s.scriptsServer) {
    const at = new Date(s.now() - 86_400_000).toISOString();
    s.scriptsServer = {
      scripts: [
        { id: "sc-1", name: "Disk space", body: "df -h", created_at: at, updated_at: at },
        { id: "sc-2", name: "Uptime", body: "uptime", created_at: at, updated_at: at },
      ],
      runs: [],
      counter: 2,
    } satisfies Server;
  }
  return s.scriptsServer as Server;
}

const blank = (v: unknown) => typeof v !== "string" || v.trim() === "";

function counts(results: Result[]) {
  const c: Record<string, number> = { running: 0, done: 0, failed: 0, offline: 0, refused: 0 };
  for (const r of results) c[r.state] = (c[r.state] ?? 0) + 1;
  return c;
}

function cannedOutput(d: Device, body: string): string {
  if (/\bdf\b/.test(body)) {
    return d.platform === "windows"
      ? "Name  Used (GB)  Free (GB)\r\n----  ---------  ---------\r\nC       448.0       29.0\r\n"
      : "Filesystem      Size  Used Avail Use% Mounted on\n/dev/sda1       234G  120G  102G  55% /\n";
  }
  return `${d.name}\n${body.split(/\r?\n/)[0]}\n`;
}

function finish(s: PreviewState, run: Run): void {
  const at = new Date(s.now()).toISOString();
  const failing = run.body.includes("fail");
  for (const r of run.results) {
    if (r.state !== "running") continue;
    const d = s.devices.find((x) => x.id === r.device_id);
    r.finished_at = at;
    if (failing) Object.assign(r, { state: "failed", exit_code: 1, stderr: "command failed" });
    else Object.assign(r, { state: "done", exit_code: 0, stdout: d ? cannedOutput(d, run.body) : "" });
  }
}

export function scriptsServerCall(s: PreviewState, method: string, rawPath: string, body: unknown): unknown {
  const srv = server(s);
  const b = (body && typeof body === "object" ? body : {}) as Record<string, any>;
  const path = rawPath.split("?")[0].split("/").filter((p) => p !== "").map((p) => {
    try {
      return decodeURIComponent(p);
    } catch {
      return p;
    }
  });
  const now = new Date(s.now()).toISOString();
  if (path[0] !== "v1" || path[1] !== "scripts") return fail(404, "Not found.");

  if (path.length === 2) {
    if (method === "GET") return { scripts: clone([...srv.scripts].sort((x, y) => x.name.localeCompare(y.name))) };
    if (method === "POST") {
      if (blank(b.name)) fail(422, "Give the script a name.");
      if (blank(b.body)) fail(422, "The script is empty.");
      srv.counter += 1;
      const script = { id: `sc-${srv.counter}`, name: b.name.trim(), body: b.body, created_at: now, updated_at: now };
      srv.scripts.push(script);
      return { script: clone(script) };
    }
    return fail(404, "Not found.");
  }

  if (path[2] === "runs") {
    if (path.length === 3 && method === "GET") {
      return {
        runs: srv.runs.slice(0, RUNS_SHOWN).map((r) => ({
          id: r.id, name: r.name, preview: r.body.slice(0, PREVIEW_CHARS), created_at: r.created_at,
          timeout_seconds: r.timeout_seconds, counts: counts(r.results), devices: r.results.length,
        })),
      };
    }
    if (path.length === 3 && method === "POST") {
      if (blank(b.body)) fail(422, "The script is empty.");
      const ids: unknown[] = Array.isArray(b.devices) ? b.devices : [];
      if (ids.length === 0) fail(422, "Select at least one device.");
      const devices = ids.map((id) => s.devices.find((d) => d.id === id));
      if (devices.some((d) => !d)) fail(422, "A selected device is not a device of this account.");
      srv.counter += 1;
      const run: Run = {
        id: `run-${srv.counter}`,
        name: typeof b.name === "string" ? b.name.trim() : "",
        body: b.body,
        timeout_seconds: typeof b.timeout_seconds === "number" && b.timeout_seconds > 0 ? b.timeout_seconds : DEFAULT_TIMEOUT_S,
        created_at: now,
        results: (devices as Device[]).map((d) => {
          const why = scriptTarget(d);
          const base = { device_id: d.id, device_name: d.name, platform: d.platform, exit_code: null, stdout: "", stderr: "" };
          if (why === null) return { ...base, state: "running", error: null, finished_at: null };
          if (why === "offline") return { ...base, state: "offline", error: OFFLINE, finished_at: now };
          return { ...base, state: "refused", error: COMMANDS_OFF, finished_at: now };
        }),
      };
      srv.runs.unshift(run);
      if (run.results.some((r) => r.state === "running")) setTimeout(() => finish(s, run), COMPLETION_MS);
      return { run: clone(run) };
    }
    if (path.length === 4 && method === "GET") {
      const run = srv.runs.find((r) => r.id === path[3]);
      if (!run) return fail(404, "Unknown run.");
      return { run: clone(run) };
    }
    return fail(404, "Not found.");
  }

  if (path.length === 3) {
    const script = srv.scripts.find((x) => x.id === path[2]);
    if (!script) return fail(404, "Unknown script.");
    if (method === "GET") return { script: clone(script) };
    if (method === "PATCH") {
      if (b.name !== undefined) {
        if (blank(b.name)) fail(422, "Give the script a name.");
        script.name = b.name.trim();
      }
      if (b.body !== undefined) {
        if (blank(b.body)) fail(422, "The script is empty.");
        script.body = b.body;
      }
      script.updated_at = now;
      return { script: clone(script) };
    }
    if (method === "DELETE") {
      srv.scripts = srv.scripts.filter((x) => x !== script);
      return null;
    }
  }
  return fail(404, "Not found.");
}
