// Which saved hosts the sidebar shows, and under which group headings.
import { DEFAULT_GROUP, type SavedHost } from "./model";

export interface HostGroup {
  name: string;
  hosts: SavedHost[];
}

const FILTER_FIELD_MIN_HOSTS = 4;

export const showsFilterField = (count: number, filterText: string) => count >= FILTER_FIELD_MIN_HOSTS || filterText !== "";

const searchText = (h: SavedHost) =>
  `${h.label ?? ""} ${h.host ?? ""} ${h.username ?? ""} ${typeof h.group === "string" ? h.group : ""} ${(Array.isArray(h.tags) ? h.tags : []).join(" ")}`.toLowerCase();

// Hosts carrying the tag (if any) whose text holds the filter, grouped by
// trimmed group in order of each group's first host.
export function filterHosts(hosts: readonly SavedHost[], filterText: string, tag: string | null): HostGroup[] {
  const needle = filterText.trim().toLowerCase();
  const groups = new Map<string, SavedHost[]>();
  for (const h of hosts) {
    if (tag !== null && !(Array.isArray(h.tags) && h.tags.includes(tag))) continue;
    if (needle && !searchText(h).includes(needle)) continue;
    const name = (typeof h.group === "string" && h.group.trim()) || DEFAULT_GROUP;
    const list = groups.get(name);
    if (list) list.push(h);
    else groups.set(name, [h]);
  }
  return [...groups].map(([name, list]) => ({ name, hosts: list }));
}
