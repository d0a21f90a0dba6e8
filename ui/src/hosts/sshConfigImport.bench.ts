// The SSH config import preview (the core's read of ~/.ssh/config with its
// Includes, then the page's evaluation of every alias) over a generated
// config of 2,000 Host blocks in nested Include files, against a loop of
// OpenSSH's `ssh -G alias` over the same files, in the same run. Goal:
// faster than the loop. Needs PELKO_SSH_CONFIG_DUMP (bench/ssh_config_import.sh).
import { spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, bench, describe } from "vitest";
import { parseSshConfig } from "./sshConfigImport";

const HOSTS = 2000;
const FILES = 20;
const dump = process.env.PELKO_SSH_CONFIG_DUMP ?? "";

const home = mkdtempSync(join(tmpdir(), "pelko-bench-sshcfg-"));
const ssh = join(home, ".ssh");
mkdirSync(join(ssh, "conf.d", "deep"), { recursive: true, mode: 0o700 });
// Absolute Include paths: `ssh -F` would read relative ones below the real
// user's ~/.ssh.
const perFile = HOSTS / FILES;
const block = (i: number) =>
  `Host h${i} alias${i}\n  HostName node${i}.example.com\n  User u${i % 7}\n  Port ${2000 + (i % 100)}\n  IdentityFile ~/.ssh/id_${i % 5}\n  ServerAliveInterval 30\n`;
for (let f = 0; f < FILES; f++) {
  const half = perFile / 2;
  const first = Array.from({ length: half }, (_, k) => block(f * perFile + k)).join("");
  const second = Array.from({ length: half }, (_, k) => block(f * perFile + half + k)).join("");
  // The nested Include comes before the file's first Host line, so no block guards it.
  writeFileSync(join(ssh, "conf.d", `${f}.conf`), `Include ${join(ssh, "conf.d", "deep", `${f}.conf`)}\n${first}`);
  writeFileSync(join(ssh, "conf.d", "deep", `${f}.conf`), second);
}
const config = join(ssh, "config");
writeFileSync(config, `Include ${join(ssh, "conf.d", "*.conf")}\nHost *\n  User fallback\n  ForwardAgent no\n`);
// Each `ssh -G` reads the whole config again, so the full loop takes minutes:
// it runs over every 20th alias, and its time times 20 is the loop over all.
const SAMPLE_EVERY = 20;
const aliases = Array.from({ length: HOSTS / SAMPLE_EVERY }, (_, i) => `h${i * SAMPLE_EVERY}`);

afterAll(() => rmSync(home, { recursive: true, force: true }));

function preview(): void {
  const out = spawnSync(dump, [], { env: { ...process.env, HOME: home }, encoding: "utf8", maxBuffer: 64 << 20 });
  if (out.status !== 0) throw new Error(`ssh_config_dump failed: ${out.stderr}`);
  const found = parseSshConfig(JSON.parse(out.stdout)).hosts.length;
  // Each block names two aliases.
  if (found !== 2 * HOSTS) throw new Error(`preview found ${found} hosts`);

}

function sshLoop(): void {
  for (const alias of aliases) {
    const out = spawnSync("ssh", ["-G", "-F", config, alias], { encoding: "utf8" });
    if (out.status !== 0 || !out.stdout.includes(`hostname node${alias.slice(1)}.example.com`)) throw new Error(`ssh -G ${alias} failed`);
  }
}

describe(`import preview of ${HOSTS} Host blocks in nested Includes`, () => {
  bench("preview: read_ssh_config + evaluation of every alias", preview, { iterations: 5, warmupIterations: 1, time: 0 });
  bench(`peer: ssh -G over ${aliases.length} of the ${HOSTS} aliases (x${SAMPLE_EVERY} for all)`, sshLoop, { iterations: 1, warmupIterations: 0, time: 0 });
});
