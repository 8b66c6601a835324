// The window buttons' places: "left:right", each side a comma list of
// minimize, maximize and close. Every frameless window of the page reads the
// layout through here.

export type WindowButton = "minimize" | "maximize" | "close";
export type ButtonLayout = { left: WindowButton[]; right: WindowButton[] };

const WORDS: readonly string[] = ["minimize", "maximize", "close"];

export const DEFAULT_BUTTON_LAYOUT = ":minimize,maximize,close";

// Unknown words are dropped, and a word placed twice keeps its first place.
export function parseButtonLayout(text: unknown): ButtonLayout {
  const given = typeof text === "string" && text !== "" ? text : DEFAULT_BUTTON_LAYOUT;
  const colon = given.indexOf(":");
  const sides = colon < 0 ? [given, ""] : [given.slice(0, colon), given.slice(colon + 1)];
  const placed = new Set<string>();
  const [left, right] = sides.map((side) => {
    const out: WindowButton[] = [];
    for (const raw of side.split(",")) {
      const word = raw.trim();
      if (!WORDS.includes(word) || placed.has(word)) continue;
      placed.add(word);
      out.push(word as WindowButton);
    }
    return out;
  });
  return { left, right };
}
