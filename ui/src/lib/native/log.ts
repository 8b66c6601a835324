// Page errors and boot lines into the native log through `ui_log`.

import { insideShell, invoke } from "../shell/ipc";

// A page that fails in a loop must not flood the log: errors per document.
export const ERROR_REPORTS_PER_DOCUMENT = 20;

let errorsSent = 0;

export function uiLog(level: string, msg: string): Promise<void> {
  if (!insideShell()) return Promise.resolve();
  if (level === "error") {
    if (errorsSent >= ERROR_REPORTS_PER_DOCUMENT) return Promise.resolve();
    errorsSent++;
  }
  try {
    return invoke("ui_log", { level, msg }).then(
      () => undefined,
      () => undefined,
    );
  } catch {
    return Promise.resolve();
  }
}

// For the tests: a fresh document's count.
export function resetErrorCount(): void {
  errorsSent = 0;
}

const STACK_LINES = 4;

function plainText(value: unknown): string {
  try {
    return String(value);
  } catch {
    return Object.prototype.toString.call(value);
  }
}

// Any thrown value as one line: the first stack lines, led by the name and
// message when the stack does not already hold them.
export function errorText(value: unknown): string {
  if (!(value instanceof Error)) return plainText(value);
  const stack = typeof value.stack === "string" ? value.stack : "";
  const lines = stack
    .split("\n")
    .map((l) => l.trim())
    .filter((l) => l !== "")
    .slice(0, STACK_LINES)
    .join(" | ");
  if (lines !== "" && lines.includes(value.message)) return lines;
  const head = `${value.name}: ${value.message}`;
  return lines === "" ? head : `${head} | ${lines}`;
}

export function installErrorReporting(target: Window = window): () => void {
  const onError = (e: ErrorEvent) => {
    const what = e.error !== undefined && e.error !== null ? errorText(e.error) : e.message;
    void uiLog("error", `uncaught: ${what} (${e.filename}:${e.lineno})`);
  };
  const onRejection = (e: PromiseRejectionEvent) => {
    void uiLog("error", `unhandled rejection: ${errorText(e.reason)}`);
  };
  target.addEventListener("error", onError);
  target.addEventListener("unhandledrejection", onRejection);
  return () => {
    target.removeEventListener("error", onError);
    target.removeEventListener("unhandledrejection", onRejection);
  };
}
