// `${vault:NAME}` references in commands and environments. Saved texts keep
// the reference; at run time each value is read from the vault and handed
// to the program only through an environment variable (`PELKO_VAULT_NAME`),
// so it never stands in an argument vector, a command line or a file the
// user keeps. Pure functions over a resolver; no I/O of their own.

export const SECRET_MASK = "••••••••";
export const MAX_SECRET_NAME = 128;
// A fresh object for each use: a global pattern carries state between scans.
const refPattern = () => /\$\{vault:([A-Za-z_][A-Za-z0-9_]*)\}/g;
const NAME = /^[A-Za-z_][A-Za-z0-9_]*$/;

export type VaultPlatform = "windows" | "macos" | "linux";
export type Resolver = (name: string) => Promise<string>;

export const POWERSHELL_QUOTE_MESSAGE =
  "Value contains a Unicode quotation mark that cannot be safely quoted for PowerShell; use a plain path/value.";

export function isVaultSecretName(text: string): boolean {
  return text.length <= MAX_SECRET_NAME && NAME.test(text);
}

export const vaultEnvName = (name: string) => `PELKO_VAULT_${name}`;

export function hasVaultRefs(text: string): boolean {
  return refPattern().test(text);
}

export function collectVaultRefs(texts: readonly string[]): string[] {
  const names = new Set<string>();
  for (const t of texts) for (const m of t.matchAll(refPattern())) names.add(m[1]);
  return [...names];
}

// The text cut into literal stretches and references, in order.
function pieces(text: string): ({ literal: string } | { ref: string })[] {
  const out: ({ literal: string } | { ref: string })[] = [];
  let at = 0;
  for (const m of text.matchAll(refPattern())) {
    out.push({ literal: text.slice(at, m.index) });
    out.push({ ref: m[1] });
    at = m.index! + m[0].length;
  }
  out.push({ literal: text.slice(at) });
  return out;
}

export function posixQuote(text: string): string {
  return `'${text.replaceAll("'", `'\\''`)}'`;
}

const UNICODE_QUOTES = /[\u2018-\u201f]/;

export function powershellEscape(text: string): string {
  if (UNICODE_QUOTES.test(text)) throw new Error(POWERSHELL_QUOTE_MESSAGE);
  return text.replace(/[`$"]/g, (c) => `\`${c}`);
}

export function posixVaultWord(arg: string): string {
  let word = "";
  const parts = pieces(arg);
  parts.forEach((p, i) => {
    if ("ref" in p) word += `"$${vaultEnvName(p.ref)}"`;
    else if (p.literal !== "" || (i === parts.length - 1 && word === "")) word += posixQuote(p.literal);
  });
  return word;
}

export const posixVaultCommand = (argv: readonly string[]) => `exec ${argv.map(posixVaultWord).join(" ")}`;

export function powershellVaultWord(arg: string): string {
  let word = "";
  for (const p of pieces(arg)) word += "ref" in p ? `\${env:${vaultEnvName(p.ref)}}` : powershellEscape(p.literal);
  return `"${word}"`;
}

export const powershellVaultCommand = (argv: readonly string[]) =>
  `& ${argv.map(powershellVaultWord).join(" ")}; if ($null -ne $LASTEXITCODE) { exit $LASTEXITCODE }`;

export interface VaultRun {
  argv: string[];
  env: Record<string, string>;
}

// References in the argument vector become environment variables read by a
// shell wrapper; references in environment values are replaced by their
// values. The first resolver failure ends it, so nothing runs with an empty
// value.
export async function resolveVaultRefs(run: VaultRun, resolve: Resolver, platform: VaultPlatform = "linux"): Promise<VaultRun> {
  const env = { ...run.env };
  const argNames = collectVaultRefs(run.argv);
  const names = collectVaultRefs([...run.argv, ...Object.values(env)]);
  if (names.length === 0) return run;
  const seen = new Map<string, string>();
  for (const name of argNames) {
    const key = vaultEnvName(name).toLowerCase();
    const other = seen.get(key);
    if (other !== undefined)
      throw new Error(
        `Vault references ${JSON.stringify(other)} and ${JSON.stringify(name)} differ only in case and would collide in one environment variable; rename one.`,
      );
    seen.set(key, name);
  }
  const values = new Map<string, string>();
  for (const name of names) values.set(name, await resolve(name));
  for (const [key, value] of Object.entries(env))
    if (hasVaultRefs(value)) env[key] = value.replace(refPattern(), (_, name: string) => values.get(name)!);
  if (argNames.length === 0) return { argv: run.argv, env };
  for (const name of argNames) env[vaultEnvName(name)] = values.get(name)!;
  const argv =
    platform === "windows"
      ? ["powershell", "-NoProfile", "-NonInteractive", "-Command", powershellVaultCommand(run.argv)]
      : ["sh", "-c", posixVaultCommand(run.argv)];
  return { argv, env };
}

export interface StartupStaging {
  resolve: Resolver;
  // Writes the text to an owner-only file where the session runs and
  // returns its path.
  stageEnvFile(text: string): Promise<string>;
}

// Startup command lines with their references read from a staged file that
// the first line sources and removes.
export async function injectStartupVaultRefs(lines: readonly string[], staging: StartupStaging): Promise<string[]> {
  const names = collectVaultRefs(lines);
  if (names.length === 0) return [...lines];
  const exports: string[] = [];
  for (const name of names) exports.push(`export ${vaultEnvName(name)}=${posixQuote(await staging.resolve(name))}`);
  const path = posixQuote(await staging.stageEnvFile(`${exports.join("\n")}\n`));
  return [
    `. ${path} && rm -f -- ${path}`,
    ...lines.map((l) => l.replace(refPattern(), (_, name: string) => `"$${vaultEnvName(name)}"`)),
  ];
}

export function redactSecrets(text: string, values: readonly string[]): string {
  let out = text;
  for (const v of values) if (v) out = out.split(v).join(SECRET_MASK);
  return out;
}

export function redactErrorText(error: unknown, value: string): string {
  const message = typeof error === "string" ? error : error instanceof Error ? error.message : String(error);
  return redactSecrets(message, [value]);
}
