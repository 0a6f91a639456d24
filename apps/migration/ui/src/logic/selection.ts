// The selection screen's choice and the list of Selection it turns into.
import type { Catalog, Selection, UnavailableCollection } from "../bindings";

export const kindOrder = ["mail", "calendar", "contacts", "tasks"] as const;

export interface Choice {
  selected: Set<string>;
  // collection key -> chosen destination remote_id ("" when the catalog has none of its kind)
  targets: Map<string, string>;
}

export function initialChoice(catalog: Catalog): Choice {
  const selected = new Set<string>();
  const targets = new Map<string, string>();
  for (const collection of catalog.collections) {
    selected.add(collection.key);
    const first = catalog.destinations.find((d) => d.kind === collection.kind);
    targets.set(collection.key, first ? first.remote.remote_id : "");
  }
  return { selected, targets };
}

// The source's collections the destination cannot take, and the destination's own that it
// cannot write: shown with their reason, never chosen.
export function unavailableOf(catalog: Catalog, kind: string): UnavailableCollection[] {
  return (catalog.unavailable ?? []).filter((u) => u.kind === kind);
}

export function kindsShown(catalog: Catalog): string[] {
  return kindOrder.filter(
    (kind) =>
      catalog.collections.some((c) => c.kind === kind) || unavailableOf(catalog, kind).length > 0,
  );
}

export function isComplete(catalog: Catalog, choice: Choice): boolean {
  let any = false;
  for (const collection of catalog.collections) {
    if (!choice.selected.has(collection.key)) continue;
    any = true;
    if (collection.kind !== "mail" && !choice.targets.get(collection.key)) return false;
  }
  return any;
}

export function groupAllSelected(catalog: Catalog, choice: Choice, kind: string): boolean {
  return catalog.collections
    .filter((c) => c.kind === kind)
    .every((c) => choice.selected.has(c.key));
}

// The group box clears the group when all of it was selected and selects all of it otherwise.
export function toggleGroup(catalog: Catalog, choice: Choice, kind: string): Choice {
  const clear = groupAllSelected(catalog, choice, kind);
  const selected = new Set(choice.selected);
  for (const c of catalog.collections) {
    if (c.kind !== kind) continue;
    if (clear) selected.delete(c.key);
    else selected.add(c.key);
  }
  return { selected, targets: choice.targets };
}

export function toggleCollection(choice: Choice, key: string): Choice {
  const selected = new Set(choice.selected);
  if (selected.has(key)) selected.delete(key);
  else selected.add(key);
  return { selected, targets: choice.targets };
}

export function chooseTarget(choice: Choice, key: string, remoteId: string): Choice {
  const targets = new Map(choice.targets);
  targets.set(key, remoteId);
  return { selected: choice.selected, targets };
}

export function buildSelections(catalog: Catalog, choice: Choice): Selection[] {
  return catalog.collections
    .filter((c) => choice.selected.has(c.key))
    .map((c) => {
      if (c.kind === "mail") return { key: c.key, target: null };
      const chosen = choice.targets.get(c.key) ?? "";
      const destination = catalog.destinations.find(
        (d) => d.kind === c.kind && d.remote.remote_id === chosen,
      );
      return { key: c.key, target: destination ? destination.remote : null };
    });
}
