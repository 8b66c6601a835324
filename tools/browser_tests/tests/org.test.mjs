// The organisations page on two real programs, each signed in as its own
// account at the account stand-in: one makes an organisation and an invite,
// the other joins by the pasted link, a group shares a device, ownership
// moves and the first one leaves, then single sign-on is set up with proven
// domains and the organisation is deleted by its typed name.

import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { invoke, launchBrowser, openPage, shots, startAccountStandin, startServed, until } from "../lib/harness.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const A = { email: "ann@bar.test", password: "pw-ann-12345", name: "Ann" };
const B = { email: "bob@bar.test", password: "pw-bob-12345", name: "Bob" };
const OTHER_TEXT = "The TXT record _kestrune.other.test is not there yet. A change of the DNS can take some minutes.";

const deviceList = (answer) => (Array.isArray(answer) ? answer : (answer?.devices ?? []));
const activeIs = (page, selector) => page.evaluate((s) => document.activeElement?.matches(s) ?? false, selector);

async function signIn(page, who) {
  await page.waitForFunction(() => !document.querySelector(".splash"), null, { timeout: 20_000 });
  const form = page.locator(".gate form.signin-form");
  await form.locator('input[name="email"]').fill(who.email);
  await form.locator('input[name="password"]').fill(who.password);
  await form.locator(".signin-submit").click();
  await page.locator('[data-nav="org"]').click({ timeout: 20_000 });
  await page.locator("[data-org-page]").waitFor();
}

test("organisations between two accounts against the stand-in", { timeout: 240_000 }, async (t) => {
  const exe = process.env.KESTRUNE_PROGRAM;
  if (!exe) throw new Error("KESTRUNE_PROGRAM names the program");
  if (!process.env.KESTRUNE_ACCOUNT_STANDIN) return t.skip("KESTRUNE_ACCOUNT_STANDIN is not set");
  const home = mkdtempSync(join(tmpdir(), "kestrune-org-"));
  const scriptFile = join(home, "standin.script");
  const logFile = join(home, "standin.log");
  writeFileSync(
    scriptFile,
    `account ${A.email} ${A.password} name=${A.name}\n` +
      `account ${B.email} ${B.password} name=${B.name}\n` +
      `device ${A.email} "Lab PC" platform=linux relay_id=111222333 online=true\n` +
      "dns-txt bar.test *\n",
  );
  const logged = () =>
    readFileSync(logFile, "utf8")
      .split("\n")
      .filter((l) => l.startsWith("{"))
      .map((l) => JSON.parse(l));
  const sent = (method, path) => logged().filter((r) => r.method === method && r.path.split("?")[0] === path);

  const standin = await startAccountStandin([], undefined, ["--script", scriptFile, "--log", logFile]);
  const ctxA = await browser.newContext({ viewport: { width: 1200, height: 1500 } });
  const ctxB = await browser.newContext({ viewport: { width: 1200, height: 1500 } });
  let appA;
  let appB;
  try {
    for (const d of ["a", "b"]) mkdirSync(join(home, d), { recursive: true });
    [appA, appB] = await Promise.all([
      startServed({ exe, home: join(home, "a"), env: standin.env }),
      startServed({ exe, home: join(home, "b"), env: standin.env }),
    ]);
    const [pa, pb] = await Promise.all([openPage(ctxA, appA, "main"), openPage(ctxB, appB, "main")]);
    await Promise.all([signIn(pa, A), signIn(pb, B)]);
    await pa.getByText("No organizations yet").waitFor();

    // Making one by keyboard opens it.
    await pa.locator("[data-org-new-name]").focus();
    await pa.keyboard.type("  Bar   Lab ");
    await pa.keyboard.press("Enter");
    await pa.locator("h1", { hasText: "Bar Lab" }).waitFor();
    assert.deepEqual(sent("POST", "/v1/orgs").map((r) => r.body), [{ name: "Bar Lab" }]);
    const orgId = (await invoke(pa, "account_org_call", { method: "GET", path: "/v1/orgs", body: null })).value.orgs[0].id;

    // A member invite, its link copied (or, when the clipboard refuses, selected).
    assert.equal(await pa.locator("[data-org-invite-role]").inputValue(), "member");
    await pa.locator("[data-org-invite-make]").click();
    const link = await pa.locator("[data-org-link]").inputValue();
    assert.match(link, /^https:\/\/127\.0\.0\.1:\d+\/#\/org\/join\/kri_[A-Za-z0-9_-]{43}$/);
    await pa.locator("[data-org-link-copy]").click();
    await until(
      async () =>
        (await pa.locator("[data-org-link-copy]").textContent()).trim() === "Copied" ||
        (await pa.evaluate(() => document.activeElement?.matches("[data-org-link]") && window.getSelection()?.toString() !== "")),
      10_000,
      "the link copied or selected",
    );

    // B joins by the whole link, by keyboard.
    await pb.locator("[data-org-join-link]").focus();
    await pb.keyboard.type(`Here is the link: ${link} `);
    await pb.keyboard.press("Enter");
    await pb.locator("[data-org-join-info], [data-org-join-error]").first().waitFor();
    assert.equal(await pb.locator("[data-org-join-error]").count(), 0, await pb.locator("[data-org-join]").textContent());
    await pb.locator("[data-org-join-info]", { hasText: "Join as member" }).waitFor();
    await pb.keyboard.press("Tab");
    assert.equal(await activeIs(pb, "[data-org-join-read]"), true, "Tab leads to Read");
    await pb.keyboard.press("Tab");
    assert.equal(await activeIs(pb, "[data-org-join-do]"), true, "Tab leads on to Join");
    await pb.keyboard.press("Enter");
    await pb.locator("h1", { hasText: "Bar Lab" }).waitFor();
    assert.equal(sent("POST", "/v1/org-invites/accept").length, 1);
    await shots(pb, "org-detail-member");

    // The bare code of a second invite: B is a member already.
    await pa.locator("[data-org-invite-make]").click();
    await until(async () => (await pa.locator("[data-org-link]").inputValue()) !== link, 10_000, "a second link");
    const code = (await pa.locator("[data-org-link]").inputValue()).split("#/org/join/")[1];
    await pb.locator("[data-org-all]").click();
    await pb.locator("[data-org-join-link]").fill(code);
    await pb.locator("[data-org-join-read]").click();
    await pb.locator("[data-org-join-member]").waitFor();
    await shots(pb, "org-list");

    // A sees B after a refresh, and cannot leave as the only owner.
    await pa.locator("[data-org-refresh]").click();
    await pa.locator(`[data-member] .row-name`, { hasText: B.name }).waitFor();
    assert.equal(await pa.locator("[data-org-leave]").isDisabled(), true);
    assert.equal(
      (await pa.locator("[data-org-leave-why]").textContent()).trim(),
      "You are the only owner. Make a different member an owner, or delete the organization.",
    );

    // A group with A's device, B given control (the defaults of both pickers).
    await pa.locator("[data-org-group-name]").fill("Desks");
    await pa.locator("[data-org-group-make]").click();
    const card = pa.locator("[data-group]", { hasText: "Desks" });
    await card.waitFor();
    assert.equal(await card.locator("[data-group-pick] option:checked").textContent(), "Lab PC");
    await card.locator("[data-group-add-do]").click();
    await card.locator("[data-group-device]", { hasText: "Lab PC" }).waitFor();
    assert.equal(await card.locator("[data-group-give-level]").inputValue(), "control");
    await card.locator("[data-group-give-do]").click();
    await card.locator(`[data-group-access] [data-group-level]`).waitFor();
    assert.equal(await card.locator("[data-group-level]").inputValue(), "control");
    await card.screenshot({ path: join(process.env.KESTRUNE_PAGE_SHOTS ?? home, "org-group-card.png") });
    await shots(pa, "org-detail-owner");
    const shared = deviceList((await invoke(pb, "account_shared_devices", {})).value);
    assert.deepEqual(
      shared.map((d) => [d.name, d.level, d.owner_name]),
      [["Lab PC", "control", A.name]],
    );

    // A makes B an owner and leaves.
    const bRow = pa.locator("[data-member]", { hasText: B.email });
    await bRow.locator("[data-member-role]").selectOption("owner");
    await until(async () => !(await pa.locator("[data-org-leave]").isDisabled()), 10_000, "leaving allowed");
    await pa.locator("[data-org-leave]").click();
    await pa.locator("[data-confirm-do]").click();
    await pa.getByText("No organizations yet").waitFor();

    // B's detail: the activity in order, and A's device is gone from B's shared devices.
    await pb.locator("[data-org-open]").click();
    await pb.locator("[data-org-events] [data-event]").first().waitFor();
    await until(async () => (await pb.locator("[data-event]").count()) >= 9, 10_000, "the events");
    assert.deepEqual(await pb.locator("[data-event]").evaluateAll((ls) => ls.map((l) => l.dataset.event)), [
      "member_left", "role_changed", "access_set", "device_shared", "group_created", "invite_created", "member_joined",
      "invite_created", "created",
    ]);
    assert.equal(
      (await pb.locator("[data-event]").first().textContent()).trim().startsWith("Ann left the organization."),
      true,
    );
    assert.deepEqual(deviceList((await invoke(pb, "account_shared_devices", {})).value), []);

    // Single sign-on: required without a verified domain is refused at once.
    const sso = pb.locator("[data-sso]");
    await sso.locator("[data-sso-client]").fill("client-1");
    await sso.locator("[data-sso-secret]").fill("secret-1");
    await sso.locator("[data-sso-require]").check();
    await sso.locator("[data-sso-warning]").waitFor();
    const requireText = 'Verify a domain first: "Require SSO" needs a verified domain.';
    assert.equal((await sso.locator("[data-sso-warning]").textContent()).trim(), requireText);
    await sso.locator("[data-sso-save]").click();
    await sso.locator("[data-sso-save]", { hasText: "Save" }).waitFor();
    assert.equal(await sso.locator("[data-sso-note]").count(), 0, "nothing saved");
    assert.equal(await sso.locator("[data-sso-warning]").count(), 1);
    assert.equal(sent("PUT", `/v1/orgs/${orgId}/sso`).length, 0);

    for (const domain of ["bar.test", "other.test"]) {
      await sso.locator("[data-sso-domain-input]").fill(domain);
      await sso.locator("[data-sso-domain-add]").click();
      await sso.locator(`[data-sso-domain="${domain}"]`).waitFor();
    }
    const bar = sso.locator('[data-sso-domain="bar.test"]');
    assert.equal(await bar.locator('[data-sso-record="name"]').inputValue(), "_kestrune.bar.test");
    assert.match(await bar.locator('[data-sso-record="value"]').inputValue(), /^kestrune-verify=[0-9a-f]{24}$/);
    await bar.locator('[data-sso-record-copy="name"]').click();
    await shots(pb, "org-sso-unverified");
    await bar.locator("[data-sso-verify]").click();
    await bar.locator("[data-sso-domain-state]", { hasText: "Verified" }).waitFor();
    const other = sso.locator('[data-sso-domain="other.test"]');
    await other.locator("[data-sso-verify]").click();
    assert.equal((await sso.locator("[data-sso-domain-error]").textContent()).trim(), OTHER_TEXT);
    assert.equal(await other.locator("[data-sso-domain-state]").textContent(), "Not verified");
    await sso.locator("[data-sso-save]").click();
    await sso.locator('[data-sso-state="required"]').waitFor();
    assert.equal(await sso.locator("[data-sso-secret]").getAttribute("placeholder"), "A secret is saved.");
    const puts = sent("PUT", `/v1/orgs/${orgId}/sso`);
    assert.deepEqual(puts.map((r) => r.body), [
      // The stand-in's log keeps the secret out.
      { issuer: "https://accounts.google.com", client_id: "client-1", required: true, client_secret: "***" },
    ]);
    await sso.screenshot({ path: join(process.env.KESTRUNE_PAGE_SHOTS ?? home, "org-sso.png") });

    // Deleting waits for the typed name, by keyboard.
    await pb.locator("[data-org-delete]").click();
    await pb.locator("[data-confirm-name]").waitFor();
    assert.equal(await activeIs(pb, "[data-confirm-name]"), true, "the name field has the focus");
    await pb.keyboard.type("Bar La");
    await pb.keyboard.press("Enter");
    assert.equal(await pb.locator("[data-confirm-do]").isDisabled(), true);
    await pb.keyboard.type("b");
    await pb.keyboard.press("Enter");
    await pb.getByText("No organizations yet").waitFor();
    assert.equal(sent("DELETE", `/v1/orgs/${orgId}`).length, 1);
    assert.deepEqual(pa.dialogs.concat(pb.dialogs), []);
  } finally {
    await Promise.all([appA?.stop(), appB?.stop()]);
    await ctxA.close();
    await ctxB.close();
    standin.stop?.();
    rmSync(home, { recursive: true, force: true });
  }
});
