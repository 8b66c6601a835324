import { describe, expect, test } from "vitest";
import { PasswordPrompts, peerMatches } from "./passwordPrompts";

function prompts(submitFails = false) {
  const sent: [number, string | null][] = [];
  const log: string[] = [];
  const p = new PasswordPrompts({
    submit: (req, password) => {
      sent.push([req, password]);
      return submitFails ? Promise.reject(new Error("gone")) : Promise.resolve(null);
    },
    begin: (peer) => log.push("begin " + peer),
    resume: (peer) => log.push("resume " + peer),
    wrongPassword: () => "Wrong password, try again.",
  });
  return { p, sent, log };
}

describe("peerMatches", () => {
  test.each([
    ["123 456 789", "123456789", true],
    ["10.0.0.5:5000", "10.0.0.5", true],
    ["10.0.0.5", "10.0.0.5:5000", true],
    ["1", "12", false],
    ["10.0.0.5:5000", "10.0.0.5:6000", false],
    ["[::1]:5000", "[::1]", true],
    ["host:1:2", "host", false],
    [" a b ", "ab", true],
  ])("%s vs %s → %s", (a, b, want) => {
    expect(peerMatches(a, b)).toBe(want);
  });
});

describe("PasswordPrompts", () => {
  test("two auth-prompt events for one request queue one entry", () => {
    const { p, log } = prompts();
    p.prompted({ req: 1, peer: "123456789" });
    p.prompted({ req: 1, peer: "123456789" });
    expect(p.queue).toEqual([{ req: 1, peer: "123456789" }]);
    expect(log).toEqual(["begin 123456789"]);
  });

  test("submit sends the typed password once; the host asking again keeps the input and shows the error", () => {
    const { p, sent, log } = prompts();
    p.prompted({ req: 1, peer: "A" });
    p.setInput("guess");
    p.submit();
    expect(p.checking).toBe(true);
    p.submit();
    expect(sent).toEqual([[1, "guess"]]);
    p.prompted({ req: 2, peer: "A" });
    expect(p.queue).toEqual([{ req: 2, peer: "A" }]);
    expect(p.checking).toBe(false);
    expect(p.input).toBe("guess");
    expect(p.error).toBe("Wrong password, try again.");
    expect(log).toEqual(["begin A", "resume A", "begin A"]);
  });

  test("a second host queues behind the first, and the form is cleared only for an empty queue", () => {
    const { p } = prompts();
    p.prompted({ req: 1, peer: "A" });
    p.setInput("typed");
    p.submit();
    p.prompted({ req: 5, peer: "B" });
    expect(p.queue.map((q) => q.req)).toEqual([1, 5]);
    expect(p.input).toBe("typed");
    p.closeFor("A");
    expect(p.current).toEqual({ req: 5, peer: "B" });
    expect(p).toMatchObject({ input: "", error: "", checkingReq: null });
  });

  test("cancel sends null and moves to the next request", () => {
    const { p, sent, log } = prompts();
    p.prompted({ req: 1, peer: "A" });
    p.prompted({ req: 2, peer: "B" });
    p.cancel();
    expect(sent).toEqual([[1, null]]);
    expect(p.current).toEqual({ req: 2, peer: "B" });
    expect(log.at(-1)).toBe("resume A");
  });

  test("an armed auto answer answers the first matching prompt only and never queues it", () => {
    const { p, sent, log } = prompts();
    p.armAuto("123 456 789", "secret");
    p.prompted({ req: 3, peer: "555555555" });
    p.prompted({ req: 4, peer: "123456789" });
    p.prompted({ req: 4, peer: "123456789" });
    expect(sent).toEqual([[4, "secret"]]);
    expect(p.queue).toEqual([{ req: 3, peer: "555555555" }]);
    expect(p.auto).toBeNull();
    p.prompted({ req: 6, peer: "123456789" });
    expect(p.queue.map((q) => q.req)).toEqual([3, 6]);
    expect(log).toEqual(["begin 555555555", "begin 123456789"]);
  });

  test("closeFor removes a later entry by matching peer and keeps the form", () => {
    const { p } = prompts();
    p.prompted({ req: 1, peer: "A" });
    p.prompted({ req: 2, peer: "10.0.0.5:5000" });
    p.setInput("x");
    p.closeFor("10.0.0.5");
    expect(p.queue).toEqual([{ req: 1, peer: "A" }]);
    expect(p.input).toBe("x");
    p.closeFor("nobody");
    expect(p.length).toBe(1);
  });

  test("send errors are ignored; nothing happens after dispose", async () => {
    const { p, sent } = prompts(true);
    p.prompted({ req: 1, peer: "A" });
    p.submit();
    await Promise.resolve();
    p.dispose();
    p.prompted({ req: 9, peer: "Z" });
    expect(p.queue).toEqual([{ req: 1, peer: "A" }]);
    expect(sent).toHaveLength(1);
  });

  test("submit and cancel without a prompt do nothing", () => {
    const { p, sent } = prompts();
    p.submit();
    p.cancel();
    expect(sent).toEqual([]);
  });
});
