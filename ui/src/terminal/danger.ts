// Recognises commands that can destroy data or a machine before the page
// sends them on the user's behalf (snippets, runs on many sessions, tasks).
// Pure: no DOM, no storage. A finding names the worst risk of the text.
export type Severity = "low" | "medium" | "high";

export interface DangerFinding {
  segment: string;
  severity: Severity;
  reason: string;
}

const RANK: Record<Severity, number> = { low: 0, medium: 1, high: 2 };

const FORK_BOMB = /:\(\)\{:\|:?&?\};:/;
const FORK_BOMB_REASON = "Fork bomb — spawns processes exponentially until the machine is unusable.";

const PREFIX = new Set(["sudo", "command", "nohup", "nice", "ionice", "time", "env", "doas", "exec", "builtin", "eval", "xargs", "then", "do"]);
const SWEEPING = new Set([
  "/", "/*", "/.", "~", "~/", "$HOME", "${HOME}", "$HOME/", ".", "..", "./", "../", "*", "/usr", "/etc", "/var", "/bin",
  "/sbin", "/lib", "/lib64", "/opt", "/boot", "/root", "/home", "/Users", "/System", "/Applications", "/Library",
  "/private", "/dev", "/proc", "/data", "/mnt", "/srv",
]);
const SQL_CLIENTS = new Set(["psql", "mysql", "mariadb", "sqlite3", "sqlite", "mongo", "mongosh", "cockroach", "clickhouse-client", "sqlcmd"]);
const SHELLS = new Set(["sh", "bash", "zsh", "dash", "ksh", "fish"]);
const BLOCK_DEVICE = "sd|disk|nvme|hd|mmcblk|rdisk|vd|xvd";
const PROTECTED_REF = /(^|\/)(main|master|prod|production|release|develop|trunk|stable)$/i;

const baseName = (word: string) => word.slice(word.lastIndexOf("/") + 1);
const worse = (a: DangerFinding | null, b: DangerFinding | null) => (b && (!a || RANK[b.severity] > RANK[a.severity]) ? b : a);

// Pieces of a command line between ;, &&, ||, | and line breaks, quotes kept
// whole (there are no escapes inside them).
export function splitSegments(text: string): string[] {
  const out: string[] = [];
  let cur = "";
  let quote: string | null = null;
  const end = () => {
    const t = cur.trim();
    if (t) out.push(t);
    cur = "";
  };
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (quote) {
      cur += c;
      if (c === quote) quote = null;
    } else if (c === "'" || c === '"') {
      quote = c;
      cur += c;
    } else if (c === "\n" || c === "\r" || c === ";") end();
    else if (c === "&" && text[i + 1] === "&") {
      end();
      i++;
    } else if (c === "|") {
      if (text[i + 1] === "|") i++;
      end();
    } else cur += c;
  }
  end();
  return out;
}

// Words at blanks and tabs outside quotes, the quote characters removed.
export function splitWords(segment: string): string[] {
  const words: string[] = [];
  let cur = "";
  let started = false;
  let quote: string | null = null;
  for (const c of segment) {
    if (quote) {
      if (c === quote) quote = null;
      else cur += c;
    } else if (c === "'" || c === '"') {
      quote = c;
      started = true;
    } else if (c === " " || c === "\t") {
      if (started) words.push(cur);
      cur = "";
      started = false;
    } else {
      cur += c;
      started = true;
    }
  }
  if (started) words.push(cur);
  return words;
}

function stripPrefix(words: string[]): string[] {
  if (words.length === 0) return words;
  const rest = [words[0].startsWith("\\") ? words[0].slice(1) : words[0], ...words.slice(1)];
  let i = 0;
  while (i < rest.length && (PREFIX.has(baseName(rest[i])) || /^[A-Za-z_][A-Za-z0-9_]*=/.test(rest[i]) || rest[i].startsWith("-"))) i++;
  return rest.slice(i);
}

export function isSweepingPath(path: string): boolean {
  let trimmed = path.replace(/\/+$/, "");
  if (trimmed === "" && path.startsWith("/")) trimmed = "/";
  if (SWEEPING.has(path) || SWEEPING.has(trimmed)) return true;
  if (/^\/[^/]+$/.test(trimmed)) return true;
  if (/^(~|\$HOME|\$\{HOME\})?\/?\*+$/.test(path)) return true;
  if (path.startsWith("/*")) return true;
  return /^(~|\$HOME|\$\{HOME\})\/?\*?$/.test(trimmed);
}

const isCluster = (a: string) => /^-[^-]/.test(a);

function isRecursiveFlag(arg: string, forRm: boolean): boolean {
  if (arg === "-R" || arg === "--recursive") return true;
  return isCluster(arg) && (arg.includes("R") || (forRm && arg.includes("r")));
}

const nonOptions = (args: string[]) => args.filter((a) => !a.startsWith("-"));

interface Record_ {
  cmd: string;
  args: string[];
  raw: string;
}

type Rule = (r: Record_) => { severity: Severity; reason: string } | null;

function sqlFinding(text: string): { severity: Severity; reason: string } | null {
  const t = text.trim();
  const at = (words: string) => new RegExp(`^${words}`, "i").test(t);
  const atOrAfterSemicolon = (words: string) => new RegExp(`(^|;)\\s*${words}`, "i").test(t);
  if (at("DROP\\s+DATABASE\\b")) return { severity: "high", reason: "DROP DATABASE permanently deletes an entire database and all its tables." };
  if (atOrAfterSemicolon("DROP\\s+TABLE\\b")) return { severity: "high", reason: "DROP TABLE permanently deletes a table and all of its rows." };
  if (atOrAfterSemicolon("TRUNCATE\\b"))
    return { severity: "high", reason: "TRUNCATE removes every row in the table and cannot be rolled back on many engines." };
  if (atOrAfterSemicolon("DELETE\\s+FROM\\b") && !/where/i.test(t))
    return { severity: "high", reason: "DELETE FROM without a WHERE clause removes every row in the table." };
  return null;
}

function isConfigFile(target: string): boolean {
  if (target.startsWith("/etc/")) return true;
  if (/\.(conf|cfg|config|ini|env|yml|yaml|toml|properties)$/i.test(target)) return true;
  const last = baseName(target);
  return last.toLowerCase() === ".env" || /^\.?[A-Za-z]*rc$/i.test(last);
}

const RULES: Rule[] = [
  ({ raw }) => (FORK_BOMB.test(raw.replace(/\s+/g, "")) ? { severity: "high", reason: FORK_BOMB_REASON } : null),
  ({ cmd, args }) => {
    if (cmd !== "rm" || !args.some((a) => isRecursiveFlag(a, true))) return null;
    const paths = nonOptions(args);
    if (paths.length === 0 || paths.some(isSweepingPath) || args.includes("--no-preserve-root"))
      return {
        severity: "high",
        reason: "Recursive force-delete of a root, home, or wildcard path — this can wipe the whole filesystem or home directory.",
      };
    return {
      severity: "low",
      reason: `Recursive delete of ${paths.join(" ")} — files are removed without confirmation and cannot be recovered.`,
    };
  },
  ({ cmd, args }) => {
    if (cmd !== "dd") return null;
    const target = args.find((a) => a.startsWith("of=") && new RegExp(`^/dev/(${BLOCK_DEVICE}|loop)`).test(a.slice(3)));
    return target
      ? { severity: "high", reason: `dd writes directly to the block device ${target.slice(3)}, destroying any filesystem and data on it.` }
      : null;
  },
  ({ cmd }) =>
    cmd === "mkfs" || cmd.startsWith("mkfs.") ? { severity: "high", reason: "mkfs formats a filesystem, erasing everything currently on the target device." } : null,
  ({ raw }) => {
    const m = new RegExp(`(?<![\\d>&])>[ \\t]*(/dev/(?:${BLOCK_DEVICE})[A-Za-z0-9]*)`).exec(raw);
    return m ? { severity: "high", reason: `Redirecting output onto the block device ${m[1]} overwrites its raw contents.` } : null;
  },
  ({ cmd, args }) => {
    if (cmd !== "chmod" || !args.some((a) => isRecursiveFlag(a, false))) return null;
    const at = args.findIndex((a) => /^0?[0-7]{3,4}$/.test(a) || /^[ugoa]*[-+=][rwxXst]*$/.test(a));
    const mode = at >= 0 ? args[at] : null;
    const system = args.some((a, i) => i !== at && !a.startsWith("-") && isSweepingPath(a));
    const open = mode !== null && (/77$/.test(mode) || /6$/.test(mode) || mode.includes("+w"));
    if (open && (system || mode === "77" || mode === "777"))
      return {
        severity: system ? "high" : "medium",
        reason: `Recursive chmod ${mode} makes files world-writable${system ? " across a system path" : ""}, a serious security and integrity risk.`,
      };
    return system ? { severity: "high", reason: "Recursive chmod across a system/root path can break the OS and permissions of unrelated files." } : null;
  },
  ({ cmd, args }) =>
    (cmd === "chown" || cmd === "chgrp") && args.some((a) => isRecursiveFlag(a, false)) && nonOptions(args).slice(1).some(isSweepingPath)
      ? { severity: "high", reason: "Recursive chown across a root/system path rewrites ownership of critical files and can lock you out." }
      : null,
  ({ cmd, args }) => {
    if (cmd !== "git" || !args.includes("push")) return null;
    const refs = args.slice(1).filter((a) => !a.startsWith("-") && a !== "push");
    const forced = refs.some((r) => r.startsWith("+")) || args.includes("--force") || args.some((a) => isCluster(a) && a.includes("f"));
    const lease = args.some((a) => a === "--force-with-lease" || a.startsWith("--force-with-lease="));
    if (!forced && !lease) return null;
    const protectedRef = refs.some((r) => {
      const bare = r.replace(/^\+/, "");
      return PROTECTED_REF.test(bare.slice(bare.lastIndexOf(":") + 1));
    });
    return protectedRef
      ? { severity: "high", reason: "Force-push to a protected branch (main/master/prod/…) can permanently overwrite shared history for everyone." }
      : { severity: "medium", reason: "Force-push rewrites remote history and can discard commits others may have pushed." };
  },
  ({ cmd, args, raw }) => {
    const direct = sqlFinding(raw);
    if (direct || !SQL_CLIENTS.has(cmd)) return direct;
    for (const a of args) {
      const hit = sqlFinding(a);
      if (hit) return hit;
    }
    return null;
  },
  ({ cmd, args }) => {
    if (cmd !== "docker" && cmd !== "podman") return null;
    if (args.includes("prune") && args.includes("volume"))
      return { severity: "high", reason: "docker volume prune deletes all unused volumes — persistent data in them is lost." };
    if (args.includes("prune") && ["system", "image", "container", "network"].some((w) => args.includes(w))) {
      const all = ["-a", "--all", "--volumes"].some((w) => args.includes(w));
      return {
        severity: all ? "high" : "medium",
        reason: `docker prune${all ? " -a" : ""} removes containers/images/networks in bulk and cannot be undone.`,
      };
    }
    if ((args[0] === "rm" || args[0] === "rmi") && (args.includes("-f") || args.includes("--force")))
      return { severity: "medium", reason: "Force-removing Docker containers/images stops and deletes them even while running." };
    return null;
  },
  ({ cmd, args }) => {
    if ((cmd !== "kubectl" && cmd !== "oc") || !args.includes("delete")) return null;
    const what = (args[args.indexOf("delete") + 1] ?? "").toLowerCase();
    if (what.startsWith("namespace") || what === "ns") return { severity: "high", reason: "Deleting a Kubernetes namespace destroys every resource inside it." };
    if (["--all", "--all-namespaces", "-A"].some((w) => args.includes(w)))
      return { severity: "high", reason: "kubectl delete --all removes every matching resource at once, with no undo." };
    return null;
  },
  ({ cmd, args }) => {
    if (["shutdown", "reboot", "halt", "poweroff"].includes(cmd))
      return { severity: "medium", reason: `${cmd} will power off or restart the machine, ending all sessions on it.` };
    if (cmd === "init" && (args[0] === "0" || args[0] === "6")) return { severity: "medium", reason: `init ${args[0]} halts or reboots the machine.` };
    if (cmd === "systemctl" && ["poweroff", "reboot", "halt"].some((w) => args.includes(w)))
      return { severity: "medium", reason: "systemctl poweroff/reboot/halt will power off or restart the machine." };
    return null;
  },
  ({ cmd, args }) => {
    const has = (...w: string[]) => w.some((x) => args.includes(x));
    if ((cmd === "apt" || cmd === "apt-get") && (has("purge") || (has("remove") && has("-y", "--yes") && has("--purge"))))
      return { severity: "medium", reason: "Purging packages removes them along with their system-wide configuration files." };
    if (cmd === "dpkg" && has("--purge", "-P")) return { severity: "medium", reason: "dpkg --purge removes a package and deletes its configuration files." };
    if (cmd === "pacman" && args.some((a) => /^-R.*[ns]/.test(a)))
      return { severity: "medium", reason: "pacman -Rns removes a package with its dependencies and configuration." };
    if ((cmd === "yum" || cmd === "dnf") && has("remove") && has("-y", "--assumeyes"))
      return { severity: "medium", reason: "Unattended package removal can uninstall dependencies you still rely on." };
    if (cmd === "rpm" && args.some((a) => a.startsWith("-e"))) return { severity: "medium", reason: "rpm -e removes an installed package immediately." };
    return null;
  },
  ({ raw }) => {
    const at = /(?<![\d>&])>/.exec(raw);
    if (!at) return null;
    const m = /^[ \t]*("?)([^\s"|;&<>]+)\1/.exec(raw.slice(at.index + 1));
    if (!m) return null;
    const target = m[2];
    if (target.startsWith("/dev/") || !isConfigFile(target)) return null;
    const before = raw.slice(0, at.index).trim();
    if (!["", ":", "true", "echo", "echo -n"].includes(before.replace(/\s+/g, " ")) && !/^printf\s+(''|"")$/.test(before)) return null;
    return { severity: "medium", reason: `Truncating ${target} to empty destroys its current contents (use >> to append).` };
  },
];

function applyRules(record: Record_): DangerFinding | null {
  let best: DangerFinding | null = null;
  for (const rule of RULES) {
    const hit = rule(record);
    if (hit) best = worse(best, { segment: record.raw, ...hit });
  }
  return best;
}

function assessSegment(segment: string): DangerFinding | null {
  const raw = segment.trim();
  const words = stripPrefix(splitWords(raw));
  if (words.length === 0) return null;
  return applyRules({ cmd: baseName(words[0]), args: words.slice(1), raw });
}

export function assessCommandText(text: string): DangerFinding | null {
  if (!text.trim()) return null;
  if (FORK_BOMB.test(text.replace(/\s+/g, ""))) return { segment: text.trim(), severity: "high", reason: FORK_BOMB_REASON };
  let best: DangerFinding | null = null;
  for (const segment of splitSegments(text)) best = worse(best, assessSegment(segment));
  return best;
}

export function assessArgv(argv: string[]): DangerFinding | null {
  if (argv.length === 0) return null;
  const words = stripPrefix(argv);
  if (words.length === 0) return null;
  const cmd = baseName(words[0]);
  if (SHELLS.has(cmd)) {
    const at = words.findIndex((w, i) => i > 0 && /^-[a-z]*c$/.test(w) && i + 1 < words.length);
    if (at > 0) return assessCommandText(words[at + 1]);
  }
  return applyRules({ cmd, args: words.slice(1), raw: words.join(" ") });
}
