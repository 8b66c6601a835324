// The main window's splash: it stays at least 1.3 s, and until the local
// capabilities are known or 5 s passed; then it fades for 0.5 s and is gone.

import { Observable } from "./observable";

export const SPLASH_MIN_MS = 1300;
export const SPLASH_CAPS_WAIT_MS = 5000;
export const SPLASH_FADE_MS = 500;

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

export class Splash extends Observable {
  fading = false;
  gone = false;
  readonly done: Promise<void>;
  #resolve!: () => void;

  constructor() {
    super();
    this.done = new Promise<void>((resolve) => {
      this.#resolve = resolve;
    });
  }

  // A pop-up shows no splash.
  hide(): void {
    this.gone = true;
    this.changed();
    this.#resolve();
  }

  async run(capsKnown: Promise<unknown>): Promise<void> {
    const caps = capsKnown.then(
      () => undefined,
      () => undefined,
    );
    await Promise.all([sleep(SPLASH_MIN_MS), Promise.race([caps, sleep(SPLASH_CAPS_WAIT_MS)])]);
    if (this.gone) return;
    this.fading = true;
    this.changed();
    await sleep(SPLASH_FADE_MS);
    this.gone = true;
    this.changed();
    this.#resolve();
  }
}
