import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { describe, expect, test } from "vitest";
import {
  applySshConfigImport,
  hostPatternsMatch,
  IMPORT_LOCKED,
  IMPORT_RACED,
  importedToSavedHosts,
  markDuplicateEndpoints,
  parseProxyJumpHop,
  parseSshConfig,
  splitConfigLine,
  type ImportedHost,
  type SshConfigRead,
} from "./sshConfigImport";

const read = (files: Record<string, string>, includes: Record<string, string[]> = {}): SshConfigRead => ({
  root: "/h/.ssh/config",
  files,
  includes,
  localUser: "me",
  home: "/h",
  warnings: [],
});

describe("splitConfigLine", () => {
  test.each([
    ["HostName example.com", ["HostName", "example.com"]],
    ["HostName=example.com", ["HostName", "example.com"]],
    ["HostName = example.com", ["HostName", "example.com"]],
    ["  HostName   =example.com  # note", ["HostName", "example.com"]],
    ["ProxyCommand ssh -W %h:%p a=b", ["ProxyCommand", "ssh", "-W", "%h:%p", "a=b"]],
    ['IdentityFile "~/my keys/id"', ["IdentityFile", "~/my keys/id"]],
    ["IdentityFile ~/my\\ keys/id\\#1", ["IdentityFile", "~/my keys/id#1"]],
    ["User 'a\"b'", ["User", 'a"b']],
    ['User ""', ["User", ""]],
    ["# only a comment", []],
    ["", []],
    ['HostName "unclosed', null],
  ])("%s", (line, tokens) => {
    expect(splitConfigLine(line)).toEqual(tokens);
  });
});

test("host patterns: globs, negation, case", () => {
  expect(hostPatternsMatch(["!bastion", "*"], "web")).toBe(true);
  expect(hostPatternsMatch(["!bastion", "*"], "bastion")).toBe(false);
  expect(hostPatternsMatch(["WEB?"], "web1")).toBe(true);
  expect(hostPatternsMatch(["web?"], "web12")).toBe(false);
  expect(hostPatternsMatch(["!web"], "db")).toBe(false);
});

// Each configuration is also given to OpenSSH's client: where both import
// a setting they must agree.
function sshG(config: string, alias: string): Record<string, string> {
  const dir = mkdtempSync(join(tmpdir(), "pelko-sshg-"));
  try {
    writeFileSync(join(dir, "config"), config);
    const out = execFileSync("ssh", ["-G", "-F", join(dir, "config"), alias], { encoding: "utf8" });
    return Object.fromEntries(out.split("\n").filter(Boolean).map((l) => [l.slice(0, l.indexOf(" ")), l.slice(l.indexOf(" ") + 1)]));
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

const hasSsh = (() => {
  try {
    execFileSync("ssh", ["-V"], { stdio: "ignore" });
    return true;
  } catch {
    return false;
  }
})();

describe("evaluation as the SSH client does it", () => {
  const config = [
    "Host web db",
    "  HostName=%h.example.com",
    "  Port 2200",
    "Host db",
    "  User dbadmin",
    "  Port 2300",
    "Host !bastion *",
    "  User fallback",
    "  Port 2400",
    "Host bastion",
    "  HostName 10.0.0.9",
    "Host c",
    "  HostName c.internal",
    "  ProxyJump a,b",
  ].join("\n");
  const hosts = parseSshConfig(config).hosts;
  const byLabel = (l: string) => hosts.find((h) => h.label === l)!;

  test("aliases in order, patterns skipped", () => {
    expect(hosts.map((h) => h.label)).toEqual(["web", "db", "bastion", "c"]);
  });

  test.skipIf(!hasSsh).each(["web", "db", "bastion", "c"])("%s agrees with ssh -G", (alias) => {
    const want = sshG(config, alias);
    const got = byLabel(alias);
    expect(got.host).toBe(want.hostname);
    expect(String(got.port)).toBe(want.port);
    if (alias !== "bastion") expect(got.username).toBe(want.user);
    if (want.proxyjump) expect(got.sshConfig?.proxyJump).toBe(want.proxyjump);
  });

  test("ProxyJump a,b on c: c -> b -> a, a reached first", () => {
    const c = byLabel("c");
    expect(c.jump?.label).toBe("b");
    expect(c.jump?.jump?.label).toBe("a");
    expect(c.jump?.jump?.jump).toBeUndefined();
    // The hops take the settings their own names match.
    expect(c.jump?.username).toBe("fallback");
  });
});

describe("notes", () => {
  const cases: [string, string, (h: ImportedHost[], w: string[]) => void][] = [
    [
      "two IdentityFile lines import the first",
      "Host a\n IdentityFile ~/.ssh/one\n IdentityFile ~/.ssh/two\n",
      (h) => {
        expect(h[0].auth).toBe("key");
        expect(h[0].key_path).toBe("~/.ssh/one");
        expect(h[0].sshConfig?.warnings).toContain("Multiple IdentityFile entries: only the first is imported.");
      },
    ],
    [
      "a ProxyJump to the alias itself is a cycle",
      "Host self\n ProxyJump self\n",
      (h) => {
        expect(h[0].jump).toBeUndefined();
        expect(h[0].sshConfig?.warnings).toContain("ProxyJump cycle or depth limit: jump omitted; review before connecting.");
      },
    ],
    [
      "an unclosed quote is skipped with a note",
      'Host a\n HostName "broken\n User u\n',
      (h, w) => {
        expect(w).toEqual(['/h/.ssh/config:2: malformed line skipped.']);
        expect(h[0]).toMatchObject({ host: "a", username: "u" });
      },
    ],
    [
      "a broken Host line still ends the block",
      'Host a\n User u\nHost "b\n User v\n',
      (h) => expect(h[0].username).toBe("u"),
    ],
    [
      "tokens, ignored settings, odd values",
      "Host t\n IdentityFile %d/.ssh/%r@%h:%p-%n-%x\n ForwardAgent YES\n StrictHostKeyChecking accept-new\n Compression yes\n Port 99999\n ProxyCommand nc %h %p\n ProxyJump j\n",
      (h) => {
        expect(h[0].key_path).toBe("/h/.ssh/me@t:22-t-%x");
        expect(h[0].forwardAgent).toBe(true);
        expect(h[0].strict).toBeUndefined();
        expect(h[0].jump).toBeUndefined();
        expect(h[0].sshConfig).toEqual({
          proxyCommand: "nc %h %p",
          warnings: [
            "Ignored setting: compression",
            "Invalid Port skipped; using another value or 22.",
            "Unresolved path tokens require manual review.",
            "stricthostkeychecking accept-new requires manual review.",
            "ProxyCommand is preserved as a note; Pelko does not execute it. Configure a jump host manually.",
          ],
        });
      },
    ],
    [
      "a jump target that does not parse drops the jump",
      "Host x\n ProxyJump ok,bad host\n",
      (h) => {
        expect(h[0].jump).toBeUndefined();
        expect(h[0].sshConfig?.warnings).toContain("Invalid proxyjump skipped.");
      },
    ],
    [
      "Match ends the section and is noted",
      "Host a\nMatch user x\n User nobody\n",
      (h, w) => {
        expect(h[0].username).toBe("me");
        expect(w).toEqual(["/h/.ssh/config:2: Match blocks are not imported; review conditional settings manually."]);
      },
    ],
  ];
  test.each(cases)("%s", (_, text, check) => {
    const r = parseSshConfig(text);
    const fixed = parseSshConfig({ ...read({ "/h/.ssh/config": text }) });
    check(fixed.hosts, fixed.warnings);
    expect(r.hosts.map((h) => h.label)).toEqual(fixed.hosts.map((h) => h.label));
  });

  test("ProxyJump hops: user, port, brackets; a hop that fails the rules is named", () => {
    expect(parseProxyJumpHop("u@[fe80::1]:2222")).toEqual({ user: "u", host: "fe80::1", port: 2222 });
    expect(parseProxyJumpHop("b:22")).toEqual({ user: undefined, host: "b", port: 22 });
    expect(parseProxyJumpHop("b:0")).toBeNull();
    expect(parseProxyJumpHop("a/b")).toBeNull();
    const h = parseSshConfig("Host x\n ProxyJump u@j:2201,a/b\n").hosts[0];
    expect(h.jump).toBeUndefined();
    expect(h.sshConfig?.warnings).toContain("Unsupported ProxyJump target: a/b");
    const ok = parseSshConfig("Host x\n ProxyJump u@j:2201\n").hosts[0];
    expect(ok.jump).toMatchObject({ label: "j", host: "j", username: "u", port: 2201 });
  });
});

describe("Includes", () => {
  test("files visited in place; inactive, missing, cyclic and empty includes", () => {
    const r = parseSshConfig(
      read(
        {
          "/h/.ssh/config": "Include conf.d/*\nHost outer\n Include inner\nHost other\n Include gone none\n",
          "/h/.ssh/conf.d/a": "Host inc\n User incuser\nInclude ../config\n",
          "/h/.ssh/inner": "Host hidden\n User h\n",
        },
        { "conf.d/*": ["/h/.ssh/conf.d/a"], "../config": ["/h/.ssh/config"], inner: ["/h/.ssh/inner"], gone: ["/h/.ssh/gone"] },
      ),
    );
    expect(r.hosts.map((h) => [h.label, h.username])).toEqual([["inc", "incuser"], ["outer", "me"], ["other", "me"]]);
    expect(r.warnings).toEqual([
      "Include cycle skipped: /h/.ssh/config",
      "Config file unavailable: /h/.ssh/gone",
      "/h/.ssh/config:5: Include has no readable matches: none",
    ]);
  });

  test("without any alias the root's notes still show", () => {
    const r = parseSshConfig(read({ "/h/.ssh/config": "Match all\n" }));
    expect(r).toEqual({ hosts: [], warnings: ["/h/.ssh/config:1: Match blocks are not imported; review conditional settings manually."] });
  });
});

describe("duplicates and conversion", () => {
  const imported = parseSshConfig("Host web\n HostName [Web.Example]\n User u\nHost web2\n HostName web.example\n User u\n Port 22\nHost c\n ProxyJump a\n").hosts;

  test("a saved endpoint or an earlier import is a duplicate", () => {
    expect(markDuplicateEndpoints(imported, [])).toEqual([false, true, false]);
    expect(markDuplicateEndpoints(imported, [{ host: "c", username: "", port: 22, protocol: "telnet" }])).toEqual([false, true, false]);
  });

  test("importing again marks every host as duplicate", () => {
    let n = 0;
    const saved = importedToSavedHosts(imported, [], " Imported ", ["prod"], () => `id${++n}`);
    expect(saved.map((h) => [h.id, h.label, h.group, h.tags, h.protocol])).toEqual([
      ["id1", "web", "Imported", ["prod"], "ssh"],
      ["id2", "c", "Imported", ["prod"], "ssh"],
    ]);
    expect(saved[1].jump).toMatchObject({ id: "id3", label: "a", protocol: "ssh" });
    const again = parseSshConfig("Host web\n HostName [Web.Example]\n User u\nHost web2\n HostName web.example\n User u\n Port 22\nHost c\n ProxyJump a\n").hosts;
    expect(markDuplicateEndpoints(again, saved).every(Boolean)).toBe(true);
    expect(importedToSavedHosts(again, saved, "", [])).toEqual([]);
  });
});

describe("applying an import", () => {
  const chosen = parseSshConfig("Host a\nHost b\n").hosts;
  const world = (locked = false, raceTimes = 0) => {
    let list: { host: string; username?: string; port?: number; id?: string }[] = [{ host: "a", username: "", port: 22, id: "old" }];
    const saves: unknown[][] = [];
    let races = raceTimes;
    return {
      saves,
      list: () => list,
      deps: {
        vaultLocked: () => locked,
        hosts: () => list,
        save: async (next: typeof list) => {
          saves.push(next);
          if (races-- > 0) list = [...list];
        },
        commit: (next: typeof list) => {
          list = next;
        },
      },
    };
  };

  test("appends the new hosts only; a list changed meanwhile is tried again, three times at most", async () => {
    const w = world(false, 1);
    await applySshConfigImport(w.deps, chosen, "G", []);
    expect(w.saves).toHaveLength(2);
    expect(w.list().map((h) => h.host)).toEqual(["a", "b"]);
    await expect(applySshConfigImport(world(false, 3).deps, chosen, "G", [])).rejects.toThrow(IMPORT_RACED);
    await expect(applySshConfigImport(world(true).deps, chosen, "G", [])).rejects.toThrow(IMPORT_LOCKED);
    const again = world();
    await applySshConfigImport(again.deps, chosen.slice(0, 1), "G", []);
    expect(again.saves).toEqual([]);
  });
});

test("the expanded line limit counts the settings of inactive blocks too", () => {
  // One file of 1,001 entries included 100 times: past the limit of 100,000.
  const block = `Host other\n${" Port 22\n".repeat(1000)}`;
  const many = read({ "/h/.ssh/config": `Include ${"b ".repeat(100)}\nHost a\n User late\n`, "/h/.ssh/b": block }, { b: ["/h/.ssh/b"] });
  const limited = parseSshConfig(many);
  expect(limited.warnings).toEqual(["Expanded config line limit reached."]);
  expect(limited.hosts.map((h) => h.label)).toEqual(["other"]);
  const small = `Host other\n${" Port 22\n".repeat(1000)}Host a\n User late\n`;
  expect(parseSshConfig(small).hosts.map((h) => [h.label, h.username])).toEqual([["other", ""], ["a", "late"]]);
});
