// The page's one English text table and its lookup. The table is plain JSON
// so that tools and tests read it without a build step.

import table from "./table.json";

export const uiTexts: Readonly<Record<string, string>> = Object.freeze(table as Record<string, string>);

export type TextParams = Record<string, unknown>;

const own = Object.prototype.hasOwnProperty;

function asText(value: unknown): string {
  try {
    return String(value);
  } catch {
    return Object.prototype.toString.call(value);
  }
}

// The table's text for `key`, or the key itself; each own property of
// `params`, in order, fills every "{name}" of it. Nothing is escaped, so a
// value that holds a later placeholder is filled again by the later one.
export function translate(key: string, params?: TextParams): string {
  let text = own.call(uiTexts, key) ? uiTexts[key] : String(key);
  if (params === undefined || params === null) return text;
  for (const name of Object.keys(params)) {
    text = text.split(`{${name}}`).join(asText(params[name]));
  }
  return text;
}
