// The viewer's own X screen in the native-video tests: the viewer program's
// video window and shots of the whole screen (the pages' own shots cannot
// hold the native video).

import { spawnSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import { join } from "node:path";

export function xdotoolOn(display, args) {
  const r = spawnSync("xdotool", args, { env: { ...process.env, DISPLAY: display }, encoding: "utf8", timeout: 20_000 });
  return r.status === 0 ? r.stdout.trim() : "";
}

// The viewer program's video window on that screen, or null.
export function renderVideoRect(display) {
  const id = xdotoolOn(display, ["search", "--onlyvisible", "--class", "KestruneRenderChild"]).split("\n")[0];
  if (!id) return null;
  const out = xdotoolOn(display, ["getwindowgeometry", id]);
  const at = out.match(/Position: (-?\d+),(-?\d+)/);
  const size = out.match(/Geometry: (\d+)x(\d+)/);
  if (!at || !size) return null;
  const r = { x: Number(at[1]), y: Number(at[2]), w: Number(size[1]), h: Number(size[2]) };
  return r.w > 100 && r.h > 100 ? r : null;
}

// The whole screen as <KESTRUNE_PAGE_SHOTS>/<name>.png, when shots are asked for.
export function screenShotOf(display, width, height, name) {
  const dir = process.env.KESTRUNE_PAGE_SHOTS;
  if (!dir) return;
  mkdirSync(dir, { recursive: true });
  spawnSync("ffmpeg", ["-loglevel", "error", "-y", "-f", "x11grab", "-video_size", `${width}x${height}`, "-i", display,
    "-frames:v", "1", join(dir, `${name}.png`)], { timeout: 30_000 });
}
