import { test } from "node:test";
import assert from "node:assert/strict";
import {
  buildSelections,
  chooseTarget,
  groupAllSelected,
  initialChoice,
  isComplete,
  kindsShown,
  toggleCollection,
  toggleGroup,
  unavailableOf,
} from "../../src/logic/selection";
import { catalog } from "./fixtures";

const mixed = catalog(
  [
    ["calendar", "c1", "Werk"],
    ["mail", "m1", "INBOX"],
    ["mail", "m2", "Archief/2024"],
    ["contacts", "a1", "Adressen"],
  ],
  [
    ["calendar", "dc1", "Agenda"],
    ["calendar", "dc2", "Privé"],
    ["contacts", "da1", "Contacten"],
  ],
);

test("everything starts selected with the first destination of its kind", () => {
  const choice = initialChoice(mixed);
  assert.deepEqual([...choice.selected], ["c1", "m1", "m2", "a1"]);
  assert.equal(choice.targets.get("c1"), "dc1");
  assert.equal(choice.targets.get("a1"), "da1");
  assert.deepEqual(kindsShown(mixed), ["mail", "calendar", "contacts"]);
  assert.equal(isComplete(mixed, choice), true);
});

test("selections keep catalog order, null targets for mail, the chosen destination otherwise", () => {
  let choice = chooseTarget(initialChoice(mixed), "c1", "dc2");
  choice = toggleCollection(choice, "m1");
  assert.deepEqual(buildSelections(mixed, choice), [
    { key: "c1", target: { account_id: "1", remote_id: "dc2", remote_rev: null } },
    { key: "m2", target: null },
    { key: "a1", target: { account_id: "1", remote_id: "da1", remote_rev: null } },
  ]);
});

test("calendars without a destination block the start until cleared", () => {
  const lonely = catalog(
    [
      ["calendar", "c1", "Werk"],
      ["calendar", "c2", "Thuis"],
      ["mail", "m1", "INBOX"],
    ],
    [],
  );
  let choice = initialChoice(lonely);
  assert.equal(choice.targets.get("c1"), "");
  assert.equal(isComplete(lonely, choice), false);
  choice = toggleCollection(choice, "c1");
  assert.equal(isComplete(lonely, choice), false);
  choice = toggleCollection(choice, "c2");
  assert.equal(isComplete(lonely, choice), true);
  assert.deepEqual(buildSelections(lonely, choice), [{ key: "m1", target: null }]);
});

test("the group box clears a full group and fills a partial one", () => {
  let choice = initialChoice(mixed);
  assert.equal(groupAllSelected(mixed, choice, "mail"), true);
  choice = toggleGroup(mixed, choice, "mail");
  assert.equal(choice.selected.has("m1") || choice.selected.has("m2"), false);
  assert.equal(choice.selected.has("c1"), true, "other kinds stay");
  choice = toggleCollection(choice, "m2");
  assert.equal(groupAllSelected(mixed, choice, "mail"), false);
  choice = toggleGroup(mixed, choice, "mail");
  assert.equal(groupAllSelected(mixed, choice, "mail"), true);
});

test("clearing everything leaves the choice incomplete; an empty catalog shows no kind", () => {
  let choice = initialChoice(mixed);
  for (const kind of ["mail", "calendar", "contacts"]) choice = toggleGroup(mixed, choice, kind);
  assert.equal(isComplete(mixed, choice), false);
  assert.deepEqual(buildSelections(mixed, choice), []);
  assert.deepEqual(kindsShown(catalog([], [])), []);
});

test("a chosen destination that is not in the catalog becomes a null target", () => {
  const choice = chooseTarget(initialChoice(mixed), "c1", "gone");
  assert.equal(buildSelections(mixed, choice)[0]?.target, null);
});

test("collections the destination cannot take show their kind but are never selected", () => {
  const refused = catalog(
    [["mail", "m1", "INBOX"]],
    [],
    [
      ["tasks", "t1", "Klussen", "no_writable"],
      ["calendar", "c1", "Werk", "not_offered"],
      ["contacts", "a1", "Relaties", "not_offered"],
      ["calendar", "c2", "Thuis", "not_offered"],
    ],
  );
  assert.deepEqual(kindsShown(refused), ["mail", "calendar", "contacts", "tasks"]);
  const cases: [string, string[]][] = [
    ["calendar", ["Werk", "Thuis"]],
    ["contacts", ["Relaties"]],
    ["tasks", ["Klussen"]],
  ];
  for (const [kind, names] of cases)
    assert.deepEqual(unavailableOf(refused, kind).map((u) => u.name), names, kind);
  const choice = initialChoice(refused);
  assert.deepEqual([...choice.selected], ["m1"]);
  assert.equal(isComplete(refused, choice), true);
  for (const kind of ["calendar", "contacts", "tasks"])
    assert.deepEqual(buildSelections(refused, toggleGroup(refused, choice, kind)), [
      { key: "m1", target: null },
    ]);
});
