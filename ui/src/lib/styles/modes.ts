// The document attribute of the macOS video layer is shared by every session
// view that uses it: set while any does, removed when the last one ends.

const MAC_VIDEO = "data-mac-video";
let macVideoUsers = 0;

export function holdMacVideo(root: HTMLElement = document.documentElement): () => void {
  macVideoUsers++;
  root.setAttribute(MAC_VIDEO, "");
  let released = false;
  return () => {
    if (released) return;
    released = true;
    macVideoUsers = Math.max(0, macVideoUsers - 1);
    if (macVideoUsers === 0) root.removeAttribute(MAC_VIDEO);
  };
}
