// Which collections to copy, and where each non-mail collection goes.
import { useState } from "preact/hooks";
import type { Catalog, Selection } from "./bindings";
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
} from "./logic/selection";
import { T } from "./texts";
import { IconArrow, KindIcon } from "./icons";
import { kindText } from "./logic/run";

export interface SelectionProps {
  catalog: Catalog;
  busy: boolean;
  onBack: () => void;
  onStart: (selections: Selection[]) => void;
}

export function SelectionScreen({ catalog, busy, onBack, onStart }: SelectionProps) {
  const [choice, setChoice] = useState(() => initialChoice(catalog));
  const kinds = kindsShown(catalog);
  const complete = isComplete(catalog, choice);

  return (
    <section class="selection">
      <h1>{T.selection.heading}</h1>
      <p class="intro">{T.selection.intro}</p>
      {catalog.collections.length === 0 && <p class="notice">{T.selection.none}</p>}
      {kinds.map((kind) => {
        const collections = catalog.collections.filter((c) => c.kind === kind);
        const destinations = catalog.destinations.filter((d) => d.kind === kind);
        return (
          <fieldset class="group" disabled={busy} key={kind}>
            <legend>
              <KindIcon kind={kind} /> {kindText(kind)}
            </legend>
            {collections.length > 0 && (
              <label class="check all">
                <input
                  type="checkbox"
                  checked={groupAllSelected(catalog, choice, kind)}
                  onChange={() => setChoice(toggleGroup(catalog, choice, kind))}
                />
                {T.selection.all[kind]}
              </label>
            )}
            <ul class="collections">
              {collections.map((c) => {
                const selected = choice.selected.has(c.key);
                return (
                  <li key={c.key}>
                    <label class="check">
                      <input
                        type="checkbox"
                        checked={selected}
                        onChange={() => setChoice(toggleCollection(choice, c.key))}
                      />
                      <span class="name">{c.name}</span>
                    </label>
                    {kind !== "mail" && (
                      <span class="target">
                        <IconArrow />
                        <select
                          aria-label={T.selection.destinationFor(c.name)}
                          disabled={!selected}
                          value={choice.targets.get(c.key) ?? ""}
                          onChange={(e) =>
                            setChoice(
                              chooseTarget(choice, c.key, (e.currentTarget as HTMLSelectElement).value),
                            )
                          }
                        >
                          {destinations.map((d) => (
                            <option value={d.remote.remote_id} key={d.remote.remote_id}>
                              {d.name}
                            </option>
                          ))}
                        </select>
                      </span>
                    )}
                  </li>
                );
              })}
              {unavailableOf(catalog, kind).map((u) => {
                const note = T.selection.unavailable[u.reason];
                return (
                  <li class="unavailable" key={`unavailable:${u.remote.remote_id}`}>
                    <label class="check">
                      <input type="checkbox" checked={false} disabled />
                      <span class="name">{u.name}</span>
                    </label>
                    <span class="note">
                      {note ? note(T.selection.unavailableWhat[kind] ?? "") : T.selection.unavailableOther}
                    </span>
                  </li>
                );
              })}
            </ul>
          </fieldset>
        );
      })}
      <p class="muted">{T.selection.note}</p>
      <div class="actions">
        <button type="button" class="button" disabled={busy} onClick={onBack}>
          {T.selection.back}
        </button>
        <button
          type="button"
          class="button primary"
          disabled={busy || !complete}
          onClick={() => onStart(buildSelections(catalog, choice))}
        >
          {busy ? T.selection.starting : T.selection.start}
        </button>
      </div>
    </section>
  );
}
