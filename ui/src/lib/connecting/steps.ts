// What the connecting screen says about each step of a connect, from what is
// known so far: the path (empty until the native side reports it), whether the
// host's approval is awaited and whether the stream is being prepared.

export type StepState = "done" | "active" | "pending";
export type Step = { key: "reach" | "auth" | "prepare"; label: string; state: StepState };

// Both sides without white space: a typed id may carry the spaces of its grouping.
export const sameTarget = (a: unknown, b: unknown): boolean =>
  typeof a === "string" && typeof b === "string" && a.replace(/\s+/g, "") === b.replace(/\s+/g, "");

export const SLOW_AFTER_MS = 12_000;

export function connectSteps(transport: string, awaitingApproval: boolean, preparing: boolean): Step[] {
  const known = transport !== "";
  return [
    {
      key: "reach",
      label: !known ? "connecting.reaching" : transport === "relay" ? "connecting.stepReachedRelay" : "connecting.stepReachedP2p",
      state: known ? "done" : "active",
    },
    {
      key: "auth",
      label: preparing ? "connecting.stepAuthDone" : awaitingApproval ? "connecting.awaiting" : "connecting.stepAuth",
      state: preparing ? "done" : known ? "active" : "pending",
    },
    { key: "prepare", label: "connecting.preparing", state: preparing ? "active" : "pending" },
  ];
}
