// Moves an element to the end of the document body while it is shown, so no
// ancestor's stacking or clipping reaches it.

export function portal(node: HTMLElement) {
  document.body.appendChild(node);
  return {
    destroy() {
      node.remove();
    },
  };
}
