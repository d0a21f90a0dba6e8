import { describe, expect, test } from "vitest";
import {
  hostItems,
  indexItems,
  matchScore,
  noteItems,
  projectItems,
  queryItems,
  rankSearch as rankIndex,
  recallItems,
  runbookItems,
  searchIndex,
  searchSafeText,
  snippetItems,
  type SearchItem,
} from "./search";

const rankSearch = (items: SearchItem[], q: string, limit: number) => rankIndex(searchIndex(items), q, limit).rows;
const hasMoreResults = (items: SearchItem[], q: string, limit: number) => rankIndex(searchIndex(items), q, limit).more;

describe("credential filter", () => {
  test.each([
    ["password=hunter2"],
    ["PASSWORD: hunter2"],
    ['"db_password": "hunter22"'],
    ["DB_PASSWORD=s3cretvalue"],
    ["passwd secret1"],
    ["mysql --password=hunter2 reporting"],
    ["pwd=abc"],
    ["GITHUB_TOKEN=abc"],
    ["my-api-key: abc"],
    ["apikey=abc"],
    ["client_secret_value=abc"],
    ["Authorization: Bearer abc"],
    ["curl -H 'cookie: a=b'"],
    ["bearer abc.def"],
    ["Basic dXNlcjpwYXNz"],
    ["git clone https://user:pw@example.com/repo"],
    ["psql -U admin -p secret"],
    ["mysql -psecret"],
    ["curl --user=bob:pw url"],
    ["tool --credential x"],
    ["gh --auth abc"],
    ["-----BEGIN OPENSSH PRIVATE KEY-----\nabc"],
    ["-----BEGIN RSA PRIVATE KEY-----"],
    ["export AWS_ID=AKIAABCDEFGHIJKLMNOP"],
    ["token ghp_" + "a".repeat(36)],
    ["eyJhbGciOi.eyJzdWIiOi.abcdefghijklmnopqrstu"],
    ["x Zk3pQ9vLm2Xr7TnB8wYc4HsJd6Ga1Ke5Fu0"],
  ])("%j is withheld", (text) => expect(searchSafeText(text)).toBe(""));

  test.each([
    [42, ""],
    [null, ""],
    [{ toString: () => "x" }, ""],
    ["ls -la /tmp", "ls -la /tmp"],
    ["  a\tb\n\u0001c  ", "a b c"],
    ["git push origin main", "git push origin main"],
    ["https://example.com/a@b", "https://example.com/a@b"],
    ["reset the password", "reset the password"],
    ["DB_PASSWORD=${DB_PASSWORD}", "DB_PASSWORD=${DB_PASSWORD}"],
    ["Production web", "Production web"],
  ])("%j is kept as %j", (value, want) => expect(searchSafeText(value)).toBe(want));

  test("a long text is cut to 16,384 characters", () => {
    expect(searchSafeText("ab ".repeat(10_000)).length).toBeLessThanOrEqual(16_384);
  });
});

describe("items", () => {
  test("hosts: objects with a text id only, label else host, context group else protocol else ssh, tags as keywords", () => {
    const items = hostItems([
      { id: "h1", label: "Web", host: "web.example", group: "prod", tags: ["a", "b"] },
      { id: "h2", host: "db.example", protocol: "telnet" },
      { id: 3, host: "x" },
      "junk",
      { id: "h4", label: "password=1", host: "y" },
    ]);
    expect(items.map((i) => [i.id, i.title, i.subtitle, i.keywords])).toEqual([
      ["h1", "Web", "web.example · prod", "a b"],
      ["h2", "db.example", "db.example · telnet", ""],
      ["h4", "y", "y · ssh", ""],
    ]);
  });
  test("snippets and projects", () => {
    expect(snippetItems([{ id: "s", title: "", command: "ls" }])[0]).toMatchObject({ title: "Untitled snippet", subtitle: "Review and run snippet", keywords: "ls", command: "ls" });
    expect(snippetItems([{ id: "s", title: "Deploy", command: "TOKEN=abc deploy" }])[0]).toMatchObject({ keywords: "" });
    expect(snippetItems([{ id: "s", title: "Deploy", command: "TOKEN=abc deploy" }])[0].command).toBeUndefined();
    expect(projectItems([{ id: "p", name: "Api", root: "/src/api", lastBranch: "main" }])[0]).toMatchObject({ title: "Api", subtitle: "/src/api", keywords: "main" });
  });
  test("notes, runbooks and saved queries: titles, body or SQL beginnings, filtered keywords", () => {
    const body = "Rotate the certificates on the edge proxies every quarter. " + "x".repeat(200);
    expect(noteItems([{ id: "n1", title: "", body }, { id: 2, body: "no id" }, { id: "n3", title: "Keys", body: "password=hunter2" }]).map((i) => [i.id, i.title, i.subtitle, i.keywords.length])).toEqual([
      ["n1", body.slice(0, 100), body.slice(0, 160), body.length],
      ["n3", "Keys", "Open note", 0],
    ]);
    expect(runbookItems([{ id: "r1", title: "", body: "" }])[0]).toMatchObject({ title: "Untitled runbook", subtitle: "Open runbook", keywords: "" });
    expect(queryItems([{ connectionId: "c1", id: "q1", name: "Big tables", sql: "select\n  relname from pg_class" }])[0]).toEqual({
      type: "query", id: '["c1","q1"]', title: "Big tables", subtitle: "select relname from pg_class", keywords: "select relname from pg_class",
    });
  });
  test("a snippet with a password in its command is found by its title only; a curl -u history entry is not indexed", () => {
    const items = searchIndex([
      ...snippetItems([{ id: "s", title: "Connect to reporting DB", command: "mysql --password=hunter2 reporting" }]),
      ...indexItems([
        { id: "e1", command: "curl -u a:b https://api.example/v1", host: "local", cwd: "/tmp" },
        { id: "e2", command: "curl https://api.example/v1", host: "local", cwd: "/tmp" },
      ] as never),
    ]);
    expect(rankIndex(items, "reporting", 5).rows.map((r) => r.id)).toEqual(["s"]);
    expect(rankIndex(items, "hunter2", 5).rows).toEqual([]);
    expect(rankIndex(items, "mysql", 5).rows).toEqual([]);
    expect(rankIndex(items, "curl", 5).rows.map((r) => r.id)).toEqual(["history:e2"]);
  });
  test("recall: short, clean, credential-free commands once each, nothing while a host is excluded", () => {
    const list = ["ls", "ls", "x".repeat(2049), "curl https://u:p@h", "echo a\u2028b", 7, "make", "taken"];
    expect(recallItems(list, new Set(["taken"])).map((i) => [i.id, i.title])).toEqual([
      ["legacy:0", "ls"],
      ["legacy:6", "make"],
    ]);
    expect(recallItems(list, new Set(), true)).toEqual([]);
  });
});

describe("ranking", () => {
  test.each([
    ["web", "web", 0],
    ["web", "webserver", 1],
    ["web", "my web", 2 + 3 / 7],
    ["wb", "web", 4 + 1 / 2],
    ["zz", "web", null],
  ])("%j against %j scores %s", (q, text, want) => expect(matchScore(q, text)).toBe(want));

  const it = (type: SearchItem["type"], id: string, title: string, subtitle = "", keywords = ""): SearchItem => ({ type, id, title, subtitle, keywords });

  test("an exact host first, a snippet that starts with the query next, a branch-only project after every title match", () => {
    const items = [it("project", "p", "Other", "/x", "deploy"), it("snippet", "s", "deploy all"), it("host", "h", "Deploy")];
    expect(rankSearch(items, " Deploy ", 5).map((i) => i.id)).toEqual(["h", "s", "p"]);
  });
  test("equal best scores order groups by type", () => {
    const items = [it("history", "c", "ls"), it("project", "p", "ls"), it("snippet", "s", "ls"), it("host", "h", "ls")];
    expect(rankSearch(items, "ls", 5).map((i) => i.type)).toEqual(["host", "snippet", "project", "history"]);
  });
  test("per-group limit and whether more exist", () => {
    const items = Array.from({ length: 6 }, (_, i) => it("host", `h${i}`, `web${i}`));
    const five = rankSearch(items, "web", 5);
    expect(five.length).toBe(5);
    expect(hasMoreResults(items, "web", 5)).toBe(true);
    const ten = rankSearch(items, "web", 10);
    expect(ten.length).toBe(6);
    expect(hasMoreResults(items, "web", 10)).toBe(false);
  });
  test.each([[""], ["   "]])("the query %j gives nothing", (q) => expect(rankSearch([it("host", "h", "a")], q, 5)).toEqual([]));
  test.each([[0], [0.5], [-1], [NaN]])("the limit %s gives nothing", (l) => expect(rankSearch([it("host", "h", "a")], "a", l)).toEqual([]));
  test("a 10,000-character query matches nothing and does not throw", () => {
    expect(rankSearch([it("host", "h", "abc")], "a".repeat(10_000), 5)).toEqual([]);
  });
});
