import { describe, expect, it, vi } from "vitest";
import { startAcKeepalive } from "./keepalive";

describe("startAcKeepalive", () => {
  it("adds one speck per document and nudges it by half a pixel and back each frame", () => {
    const frames: FrameRequestCallback[] = [];
    vi.spyOn(window, "requestAnimationFrame").mockImplementation((cb) => {
      frames.push(cb);
      return frames.length;
    });
    startAcKeepalive();
    startAcKeepalive();
    const specks = document.querySelectorAll("[data-kestrune-keepalive]");
    expect(specks.length).toBe(1);
    const s = (specks[0] as HTMLElement).style;
    expect([s.position, s.top, s.left, s.width, s.height, s.opacity, s.pointerEvents]).toEqual(
      ["fixed", "0px", "0px", "2px", "2px", "0.01", "none"],
    );
    expect(Number(s.zIndex)).toBeLessThan(0);
    expect(frames.length).toBe(1);
    const seen: string[] = [];
    for (let i = 0; i < 4; i++) {
      frames[frames.length - 1](0);
      seen.push(s.transform);
    }
    expect(seen).toEqual(["translateX(0.5px)", "translateX(0px)", "translateX(0.5px)", "translateX(0px)"]);
    expect(frames.length).toBe(5);
  });
});
