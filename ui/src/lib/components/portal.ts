// Moves an element to the end of the document body while it is shown, so no
// ancestor's stacking or clipping reaches it.

export function portal(node: HTMLElement) {
  // A move takes the focus away from what is inside (a dialog's focus trap
  // may already have placed it there): put it back.
  const focused = document.activeElement;
  const inside = focused instanceof HTMLElement && node.contains(focused);
  document.body.appendChild(node);
  if (inside && document.activeElement !== focused) focused.focus();
  return {
    destroy() {
      node.remove();
    },
  };
}
