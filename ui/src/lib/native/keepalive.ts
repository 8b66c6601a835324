// Keeps the web view compositing where it would otherwise stop: a speck of
// an element, invisible and out of reach, nudged by half a pixel and back on
// every animation frame. Loaded on demand when `force_ac` answers true.

const MARK = "data-kestrune-keepalive";

export function startAcKeepalive(doc: Document = document): void {
  if (!doc.body || doc.querySelector(`[${MARK}]`)) return;
  const speck = doc.createElement("div");
  speck.setAttribute(MARK, "");
  speck.setAttribute("aria-hidden", "true");
  Object.assign(speck.style, {
    position: "fixed",
    top: "0",
    left: "0",
    width: "2px",
    height: "2px",
    opacity: "0.01",
    zIndex: "-2147483647",
    pointerEvents: "none",
    contain: "strict",
    transform: "translateX(0px)",
  });
  doc.body.appendChild(speck);
  const view = doc.defaultView ?? window;
  let shifted = false;
  const step = () => {
    shifted = !shifted;
    speck.style.transform = shifted ? "translateX(0.5px)" : "translateX(0px)";
    view.requestAnimationFrame(step);
  };
  view.requestAnimationFrame(step);
}
