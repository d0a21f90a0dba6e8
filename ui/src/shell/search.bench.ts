// Ranking time per settled keystroke over 2,000 hosts and 1,000 recalled
// commands (goal: well under one 16 ms frame). The peer is the cheapest
// possible search over the same texts, a plain substring filter, so the
// ratio shows what the scoring and grouping cost on top of touching every item.
import { bench, describe } from "vitest";
import { hostItems, rankSearch, recallItems, searchIndex, type SearchItem } from "./search";

const hosts = Array.from({ length: 2000 }, (_, i) => ({
  id: `h${i}`,
  label: `${["web", "db", "cache", "queue"][i % 4]}-${["prod", "stage", "dev"][i % 3]}-${i}`,
  host: `node${i}.${["eu", "us", "ap"][i % 3]}.example.com`,
  group: ["frontend", "backend", "infra"][i % 3],
  tags: [`rack${i % 40}`, i % 2 ? "linux" : "bsd"],
}));
const commands = Array.from({ length: 1000 }, (_, i) => `${["git", "kubectl", "docker", "ssh"][i % 4]} ${["status", "logs -f", "ps -a", "deploy"][i % 4]} item-${i}`);
const items: SearchItem[] = [...hostItems(hosts), ...recallItems(commands)];
const QUERIES = ["w", "web", "prod-db", "node1999", "kubectl logs", "zzqx", "a".repeat(200)];

const index = searchIndex(items);
const settle = (q: string) => rankSearch(index, q, 5);

const lowered = items.map((it) => `${it.title} ${it.subtitle} ${it.keywords}`.toLowerCase());
const substring = (q: string) => lowered.filter((t) => t.includes(q.trim().toLowerCase())).slice(0, 5);

describe("one settled keystroke, 3,000 items", () => {
  bench("rankSearch (rows and the more check)", () => {
    for (const q of QUERIES) settle(q);
  });
  bench("peer: substring filter", () => {
    for (const q of QUERIES) substring(q);
  });
});

describe("building the index once per source change", () => {
  bench("hosts and recall through the credential filter, lower-cased", () => {
    searchIndex([...hostItems(hosts), ...recallItems(commands)]);
  });
});
