import { afterEach, beforeEach, mock, test } from "node:test";
import assert from "node:assert/strict";
import { api, probeLimitMs } from "../../src/api";
import { failureText } from "../../src/logic/failure";
import { T } from "../../src/texts";

type Call = { command: string; args: Record<string, unknown> };
let calls: Call[] = [];
let answer: (call: Call) => Promise<unknown> = async () => null;
const g = globalThis as { __quillmereInvoke?: unknown };

beforeEach(() => {
  calls = [];
  g.__quillmereInvoke = (command: string, args: Record<string, unknown>) => {
    calls.push({ command, args });
    return answer({ command, args });
  };
});
afterEach(() => {
  delete g.__quillmereInvoke;
  mock.timers.reset();
});

test("operations send the command with its argument keys and give the data", async () => {
  answer = async ({ command }) => (command === "migration_control" ? { id: "7", state: "paused" } : true);
  assert.deepEqual(await api.control("7", "pause"), { id: "7", state: "paused" });
  await api.connect("3");
  await api.google(null, "a@x");
  await api.add({} as never, { Password: { username: "u", password: "p" } }, false, "a-1");
  await api.start("2", "1", [{ key: "m1", target: null }]);
  assert.deepEqual(calls, [
    { command: "migration_control", args: { id: "7", action: "pause" } },
    { command: "account_connect", args: { id: "3", credentials: null, attemptId: null } },
    { command: "account_google", args: { id: null, email: "a@x" } },
    { command: "account_add", args: { settings: {}, credentials: { Password: { username: "u", password: "p" } }, destination: false, attemptId: "a-1" } },
    { command: "migration_start", args: { source: "2", target: "1", selections: [{ key: "m1", target: null }] } },
  ]);
});

test("a rejection value is thrown as it came; a script error is rethrown unchanged", async () => {
  const refusal = { code: "Auth", message: "Authentication failed", retryable: false };
  answer = async () => {
    throw refusal;
  };
  await assert.rejects(api.status("7"), (e) => e === refusal);
  const broken = new TypeError("bridge broke");
  answer = async () => {
    throw broken;
  };
  await assert.rejects(api.runs(), (e) => e === broken);
  answer = async () => {
    throw "Command migration_statu not found";
  };
  await assert.rejects(api.report("7"), (e) => e === "Command migration_statu not found");
});

test("the availability operations answer unchanged and reject on failure", async () => {
  answer = async () => ({ available: false, detail: null });
  assert.deepEqual(await api.googleAvailability(), { available: false, detail: null });
  answer = async () => {
    throw new Error("gone");
  };
  await assert.rejects(api.microsoftAvailability());
});

test("failure texts: the message member, else a script error's message, else the text", () => {
  const cases: [unknown, string][] = [
    [{ code: "Auth", message: "Aanmelden mislukt", retryable: false }, "Aanmelden mislukt"],
    [new Error("kapot"), "kapot"],
    ["invalid args `id` for command `migration_status`: wrong type", "invalid args `id` for command `migration_status`: wrong type"],
    [{ code: "X" }, "[object Object]"],
    [42, "42"],
    [null, "null"],
  ];
  for (const [value, text] of cases) assert.equal(failureText(value), text);
});

test("a probe unanswered after 15 s fails with the time-out text and ignores the late answer", async () => {
  mock.timers.enable({ apis: ["setTimeout"] });
  let late: (v: unknown) => void = () => undefined;
  answer = () => new Promise((resolve) => (late = resolve));
  const probe = api.probe("a@x");
  const outcome = probe.then(
    () => "answered",
    (e: unknown) => failureText(e),
  );
  mock.timers.tick(probeLimitMs - 1);
  await Promise.resolve();
  let settled = false;
  void outcome.then(() => (settled = true));
  await new Promise((r) => setImmediate(r));
  assert.equal(settled, false, "still waiting just before the limit");
  mock.timers.tick(1);
  assert.equal(await outcome, T.probeTimeout);
  late({ settings: {}, suggested_username: null, needs: [] });
  assert.equal(await outcome, T.probeTimeout);
});

test("a probe answered in time gives its result", async () => {
  answer = async () => ({ kind: "Imap", settings: { endpoints: { imap_host: "i" } }, suggested_username: "u", needs: ["password"] });
  const found = await api.probeSource("a@x", "Imap");
  assert.equal(found.suggested_username, "u");
  assert.deepEqual(calls, [{ command: "account_probe_source", args: { email: "a@x", kind: "Imap" } }]);
});
