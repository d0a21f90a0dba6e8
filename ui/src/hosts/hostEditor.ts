// The host editor's rules that need no page: the names of the auth kinds and
// which validation messages stand at a given moment.
import { AUTH_KINDS, type HostErrors, type HostField, type SavedHost } from "./model";

export const AUTH_LABELS: Record<(typeof AUTH_KINDS)[number], string> = {
  agent: "SSH agent",
  key: "Private key file",
  password: "Password",
};

// Every auth kind a saved host may have, in the model's order.
export const AUTH_CHOICES = AUTH_KINDS.map((value) => ({ value, label: AUTH_LABELS[value] }));

function holdsText(draft: SavedHost, field: HostField): boolean {
  switch (field) {
    case "port":
      return Number.isFinite(draft.port);
    case "auth":
    case "jump":
      return true;
    default: {
      const v = draft[field];
      return typeof v === "string" && v.trim() !== "";
    }
  }
}

// A field's message stands once the field has been left or Save was pressed
// (`revealed`). Before that only a field holding text shows one: a wrong
// character is said as it is typed, but a field is not blamed for being
// empty before the user got to it.
export function shownErrors(errors: HostErrors, draft: SavedHost, revealed: ReadonlySet<HostField>): HostErrors {
  const out: HostErrors = {};
  for (const [field, message] of Object.entries(errors) as [HostField, string][])
    if (revealed.has(field) || holdsText(draft, field)) out[field] = message;
  return out;
}
