// How the share box words sizes and draws a file's tile.

const BOX_UNITS = ["B", "KB", "MB", "GB", "TB"];

// 1,024-byte units up to TB; one decimal below 100, whole numbers from 100 up.
export function shareBoxSize(bytes: number): string {
  let n = Number.isFinite(bytes) && bytes > 0 ? bytes : 0;
  let u = 0;
  while (n >= 1024 && u < BOX_UNITS.length - 1) {
    n /= 1024;
    u++;
  }
  if (u === 0) return `${Math.round(n)} B`;
  return `${n < 100 ? n.toFixed(1) : Math.round(n).toString()} ${BOX_UNITS[u]}`;
}

export const TILE_NONE = "·";
const TILE_MAX_EXT = 5;

// The tile's text (the extension in upper case, when short) and its hue.
export function fileTile(name: string): { text: string; hue: number } {
  const dot = name.lastIndexOf(".");
  const ext = dot >= 0 ? name.slice(dot + 1) : "";
  if (ext === "" || ext.length > TILE_MAX_EXT) return { text: TILE_NONE, hue: 0 };
  const text = ext.toUpperCase();
  let h = 0;
  for (let i = 0; i < text.length; i++) h = (h * 31 + text.charCodeAt(i)) % 360;
  return { text, hue: h };
}
