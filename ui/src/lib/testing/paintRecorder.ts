// A 2D context double for the paint routine: records every call with the
// drawing state at the time; text measures 6 px per character.

import type { Paint2D } from "../session/drawing/paint";

type Op = { op: string; args: unknown[]; state: { lineWidth: number; strokeStyle: unknown; fillStyle: unknown; globalAlpha: number; font: string; lineCap: string; lineJoin: string } };

export function paintRecorder() {
  const ops: Op[] = [];
  const ctx: any = { lineWidth: 1, lineCap: "butt", lineJoin: "miter", strokeStyle: "#000", fillStyle: "#000", globalAlpha: 1, font: "", textBaseline: "alphabetic" };
  const rec = (op: string) => (...args: unknown[]) => {
    ops.push({ op, args, state: { lineWidth: ctx.lineWidth, strokeStyle: ctx.strokeStyle, fillStyle: ctx.fillStyle, globalAlpha: ctx.globalAlpha, font: ctx.font, lineCap: ctx.lineCap, lineJoin: ctx.lineJoin } });
  };
  for (const op of ["setTransform", "clearRect", "beginPath", "moveTo", "lineTo", "arc", "closePath", "stroke", "fill", "fillText", "roundRect"]) ctx[op] = rec(op);
  ctx.measureText = (text: string) => ({ width: text.length * 6 });
  return { ctx: ctx as Paint2D, ops, named: (op: string) => ops.filter((o) => o.op === op) };
}

