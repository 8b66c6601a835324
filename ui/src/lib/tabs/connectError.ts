// The sentence the home view shows for a failed connect.

import { translate } from "../texts";

const KEY_CHANGE = /(IDENTITY_CHANGED|HOST_KEY_MISMATCH):\s*(\d[\d ]*)/;

const RULES: [string[], string][] = [
  [["connect-timed-out"], "connErr.timeout"],
  [["relay did not respond"], "connErr.relayDown"],
  [["could not be reached via the relay"], "connErr.peerUnreachable"],
  [["not registered with a relay yet"], "connErr.notOnline"],
  [["p2p connection failed"], "connErr.p2pFailed"],
  [["network is unreachable", "connection refused", "timed out"], "connErr.unreachable"],
];

export function connectErrorText(message: string): string {
  const text = String(message);
  const key = KEY_CHANGE.exec(text);
  if (key) {
    const which = key[1] === "HOST_KEY_MISMATCH" ? "connErr.hostKey" : "connErr.identityChanged";
    return translate(which, { id: key[2].trim() });
  }
  const lower = text.toLowerCase();
  for (const [needles, textKey] of RULES) {
    if (needles.some((n) => lower.includes(n))) return translate(textKey);
  }
  return text;
}
