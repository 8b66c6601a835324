// The start of every window: once the page has drawn, the window is shown
// and focused (windows are created hidden so that nothing half-drawn shows).

import { shell } from "../chunks/shell.js";

const BOOT_FALLBACK_MS = 150;

function invoke(cmd, args) {
	if (!shell) return Promise.reject("outside the shell");
	return shell.invoke(cmd, args ?? {});
}

function uiLog(level, msg) {
	invoke("ui_log", { level, msg }).catch(() => {});
}

function errorText(e) {
	if (typeof e === "string") return e;
	if (e && typeof e.message === "string") return e.message;
	try {
		return JSON.stringify(e);
	} catch {
		return String(e);
	}
}

function afterFirstPaint(then) {
	let done = false;
	const once = () => {
		if (done) return;
		done = true;
		then();
	};
	requestAnimationFrame(() => requestAnimationFrame(once));
	setTimeout(once, BOOT_FALLBACK_MS);
}

function showsItself() {
	// The agent badge and the drawing overlay are shown by native code.
	return !window.__AGENT_BADGE__ && window.__ANNOT_OVERLAY__ !== true;
}

export function start() {
	if (!shell || !showsItself()) return;
	afterFirstPaint(() => {
		invoke("plugin:window|show")
			.then(() => invoke("plugin:window|set_focus"))
			.then(() => uiLog("info", "boot: the page showed the window"))
			.catch((e) => uiLog("error", "boot: show failed: " + errorText(e)));
	});
}
