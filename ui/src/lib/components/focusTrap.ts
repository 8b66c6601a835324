// Keeps keyboard focus inside a dialog while it is shown and gives it back
// to where it was when the dialog goes.

const FOCUSABLE = [
  "a[href]",
  "button:not([disabled])",
  "input:not([disabled])",
  "select:not([disabled])",
  "textarea:not([disabled])",
  "[tabindex]:not([tabindex='-1'])",
].join(",");

// A close button is the dialog's own way out: not where typing should start.
export const CLOSE_ATTR = "data-close";

function visible(el: HTMLElement): boolean {
  if (el.closest("[inert],[hidden]")) return false;
  if (typeof el.checkVisibility === "function") {
    return el.checkVisibility({ visibilityProperty: true } as CheckVisibilityOptions);
  }
  for (let e: HTMLElement | null = el; e; e = e.parentElement) {
    const s = getComputedStyle(e);
    if (s.display === "none") return false;
    if (e === el && s.visibility === "hidden") return false;
  }
  return true;
}

export function focusables(root: HTMLElement): HTMLElement[] {
  return Array.from(root.querySelectorAll<HTMLElement>(FOCUSABLE)).filter(visible);
}

export function focusTrap(node: HTMLElement) {
  const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;

  const focusSelf = () => {
    if (!node.hasAttribute("tabindex")) node.setAttribute("tabindex", "-1");
    node.focus();
  };

  if (!node.contains(document.activeElement)) {
    const all = focusables(node);
    const first = all.find((el) => !el.hasAttribute(CLOSE_ATTR)) ?? all[0];
    if (first) first.focus();
    else focusSelf();
  }

  const onKey = (e: KeyboardEvent) => {
    if (e.key !== "Tab") return;
    const all = focusables(node);
    if (all.length === 0) {
      e.preventDefault();
      focusSelf();
      return;
    }
    const first = all[0];
    const last = all[all.length - 1];
    const active = document.activeElement;
    if (e.shiftKey) {
      if (active === first || active === node || !node.contains(active)) {
        e.preventDefault();
        last.focus();
      }
    } else if (active === last || !node.contains(active)) {
      e.preventDefault();
      first.focus();
    }
  };
  node.addEventListener("keydown", onKey);

  return {
    destroy() {
      node.removeEventListener("keydown", onKey);
      if (before && before.isConnected) before.focus();
    },
  };
}
