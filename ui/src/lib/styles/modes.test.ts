import { expect, test } from "vitest";
import { holdMacVideo } from "./modes";

test("the macOS video attribute stays while any user holds it", () => {
  const root = document.documentElement;
  const a = holdMacVideo();
  const b = holdMacVideo();
  expect(root.hasAttribute("data-mac-video")).toBe(true);
  a();
  a();
  expect(root.hasAttribute("data-mac-video")).toBe(true);
  b();
  expect(root.hasAttribute("data-mac-video")).toBe(false);
  const c = holdMacVideo();
  expect(root.hasAttribute("data-mac-video")).toBe(true);
  c();
  expect(root.hasAttribute("data-mac-video")).toBe(false);
});
