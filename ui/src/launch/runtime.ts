// Isolation of a worktree runtime: its id and names, its block of TCP ports,
// the environment overlay its commands get, the rewriting and refusals of its
// recipe, the checks on its Compose configuration, its disposable database,
// and the lease script that reserves its ports on the host under a file lock.
// Everything here is a rule or one command; the manager drives them.
import type { Location } from "../bridge/backend";
import type { CommandHandle } from "../bridge/exec";
import { assertSafePostgresDatabaseName } from "../database/client";
import type { Platform } from "../shell/platform";
import type { EnvironmentTargets } from "./profiles";
import { validateLaunchRecipe, type LaunchRecipe } from "./recipe";
import { codeText, TextTail, type LaunchTarget } from "./runner";

export const BLOCKS = Object.freeze({ start: 20000, end: 39999, size: 10 });

export const RUNTIME_TEXT = {
  range: "Invalid port range.",
  allocated: "Worktree already has an allocation.",
  blockSize: "Invalid block size.",
  noBlock: "No free runtime port block remains.",
  windows: "The isolated worktree runtime is not supported on Windows yet.",
  path: "Runtime requires an absolute, canonical worktree path.",
  dbToken: "Invalid database ownership token.",
  profileHost: "Environment profile host does not match the worktree.",
  needsStop: "Isolated runtime steps require stop argv for explicit resource cleanup.",
  composeFlags: "Use the worktree's default Compose file without project or file flags; Pelko supplies the isolated project.",
  composeGlobal: "Use docker compose without global flags; select the Docker context through the environment profile.",
  composeShape: "Invalid Compose configuration.",
  composeBypass: "Compose container_name and host networking bypass worktree isolation.",
  composePorts: "Compose published ports must use this worktree's reserved range.",
  composeTcp: "Runtime port reservations currently support TCP only.",
  composeBind: "Writable Compose bind mounts can share data across worktrees; use project-scoped named volumes or read-only mounts.",
  composeScope: "Compose volumes and networks must be scoped to the runtime project.",
  dbNamespace: "Refusing a database outside the disposable runtime namespace.",
  timedOut: "Runtime command timed out; cleanup must be retried.",
  leaseIdentity: "Invalid runtime lease identity.",
  ownerConflict:
    "Worktree already reserved on this host. Tear down its existing runtime first. After an app crash, use the recovery instructions in docs/worktree-runtime-isolation.md.",
  reserveAnswer: "Invalid runtime reservation response.",
  releaseAnswer: "Host did not acknowledge runtime release.",
} as const;

export const unknownRuntimeVariable = (name: string) => `Unknown runtime variable: ${name}`;

const fail = (m: string): never => {
  throw new Error(m);
};

// ---- port ranges and allocation --------------------------------------------

export interface PortRange {
  start: number;
  size: number;
}
export type Allocations = ReadonlyMap<string, PortRange>;

export function checkRange(r: PortRange): PortRange {
  if (!Number.isInteger(r.start) || !Number.isInteger(r.size) || r.start < 1 || r.size < 1 || r.start + r.size > 65536) fail(RUNTIME_TEXT.range);
  return r;
}
export const rangePorts = (r: PortRange) => Array.from({ length: r.size }, (_, i) => r.start + i);

export function allocate(
  allocations: Allocations,
  id: string,
  avoid: ReadonlySet<number>,
  config: { start: number; end: number; size: number } = BLOCKS,
): { allocations: Map<string, PortRange>; range: PortRange } {
  if (!id || allocations.has(id)) fail(RUNTIME_TEXT.allocated);
  const length = config.end - config.start + 1;
  checkRange({ start: config.start, size: length });
  if (!Number.isInteger(config.size) || config.size < 1 || config.size > length) fail(RUNTIME_TEXT.blockSize);
  const busy = new Set(avoid);
  for (const r of allocations.values()) for (const p of rangePorts(r)) busy.add(p);
  for (let start = config.start; start + config.size - 1 <= config.end; start += config.size) {
    const range = { start, size: config.size };
    if (rangePorts(range).every((p) => !busy.has(p))) {
      const next = new Map(allocations);
      next.set(id, range);
      return { allocations: next, range };
    }
  }
  return fail(RUNTIME_TEXT.noBlock);
}

export function free(allocations: Allocations, id: string): Map<string, PortRange> {
  const next = new Map(allocations);
  next.delete(id);
  return next;
}

// ---- identity --------------------------------------------------------------

const MASK = (1n << 64n) - 1n;
const PRIME = 1099511628211n;
function fnv1a64(bytes: Uint8Array, basis: bigint): string {
  let h = basis;
  for (const b of bytes) h = ((h ^ BigInt(b)) * PRIME) & MASK;
  return h.toString(16).padStart(16, "0");
}

// eslint-disable-next-line no-control-regex
const PATH_CONTROLS = /[\u0000-\u001f\u007f]/;
export const HEX32 = /^[0-9a-f]{32}$/;

export interface RuntimeIdentity {
  id: string;
  composeProject: string;
  database: string;
}

export function worktreeRuntimeId(location: Location, path: string, localPlatform: Platform): RuntimeIdentity {
  const platform = location.kind === "ssh" ? "linux" : localPlatform;
  if (platform === "windows") fail(RUNTIME_TEXT.windows);
  if (!path.startsWith("/") || PATH_CONTROLS.test(path) || path.split("/").some((s) => s === "." || s === "..")) fail(RUNTIME_TEXT.path);
  const trimmed = path.replace(/\/+$/, "") || "/";
  const text = JSON.stringify([location.kind, location.kind === "ssh" ? location.hostId : "", trimmed]);
  const bytes = new TextEncoder().encode(text);
  const id = fnv1a64(bytes, 14695981039346656037n) + fnv1a64(bytes, 7809847782465536322n);
  return { id, composeProject: `pelko_${id}`, database: `pelko_wt_${id}` };
}

const DB_NAME_RULE = /^pelko_wt_[a-f0-9]{32}_[a-f0-9]{16}$/;

export function disposableDatabaseName(id: string, token: string): string {
  const prefix = token.slice(0, 16);
  if (!HEX32.test(id) || !/^[0-9a-f]{16}$/.test(prefix)) fail(RUNTIME_TEXT.dbToken);
  return assertSafePostgresDatabaseName(`pelko_wt_${id}_${prefix}`);
}

export const isDisposableDatabaseName = (name: string | undefined) => !!name && DB_NAME_RULE.test(name);

export function databaseArgv(action: "create" | "drop", name: string): string[] {
  assertSafePostgresDatabaseName(name);
  if (!DB_NAME_RULE.test(name)) fail(RUNTIME_TEXT.dbNamespace);
  return action === "create"
    ? ["createdb", "--no-password", "--maintenance-db=postgres", "--", name]
    : ["dropdb", "--no-password", "--maintenance-db=postgres", "--if-exists", "--force", "--", name];
}

// ---- the environment overlay ---------------------------------------------

export function runtimeOverlay(
  location: Location,
  path: string,
  range: PortRange,
  targets: EnvironmentTargets,
  localPlatform: Platform,
  disposableDatabase?: string | null,
  dockerContext?: string | null,
): Record<string, string> {
  checkRange(range);
  const ident = worktreeRuntimeId(location, path, localPlatform);
  const hostId = location.kind === "ssh" ? location.hostId : null;
  if (targets.sshHostId !== hostId) fail(RUNTIME_TEXT.profileHost);
  const ports = rangePorts(range);
  const overlay: Record<string, string> = {
    PORT: String(ports[0]),
    PELKO_PORT_START: String(ports[0]),
    PELKO_PORT_END: String(ports[ports.length - 1]),
  };
  ports.forEach((p, i) => (overlay[`PELKO_PORT_${i}`] = String(p)));
  overlay.COMPOSE_PROJECT_NAME = ident.composeProject;
  overlay.DB_NAME = disposableDatabase ?? ident.database;
  const context = targets.dockerContext ?? dockerContext ?? null;
  if (context) overlay.DOCKER_CONTEXT = context;
  return overlay;
}

// ---- the recipe, rewritten for the runtime --------------------------------

const COMPOSE_FLAGS = ["-p", "-f", "--project-name", "--project-directory", "--file", "--env-file"];
export const isComposeVector = (argv: readonly string[]) => argv[0] === "docker" && argv[1] === "compose";

function substitute(word: string, overlay: Record<string, string>): string {
  return word.replace(/\$\{runtime:([A-Z0-9_]+)\}/g, (_, name: string) => {
    if (!Object.prototype.hasOwnProperty.call(overlay, name)) fail(unknownRuntimeVariable(name));
    return overlay[name];
  });
}

function isolateVector(argv: readonly string[], overlay: Record<string, string>): string[] {
  const words = argv.map((w) => substitute(w, overlay));
  if (isComposeVector(words)) {
    if (words.length < 3 || words[2].startsWith("-") || words.slice(3).some((w) => COMPOSE_FLAGS.some((f) => w.startsWith(f))))
      fail(RUNTIME_TEXT.composeFlags);
    return ["docker", "compose", "--project-name", overlay.COMPOSE_PROJECT_NAME, ...words.slice(2)];
  }
  if (words[0] === "docker-compose" || (words[0] === "docker" && words.includes("compose"))) fail(RUNTIME_TEXT.composeGlobal);
  return words;
}

export function isolateRuntimeRecipe(recipeIn: unknown, overlay: Record<string, string>): LaunchRecipe {
  const recipe = validateLaunchRecipe(recipeIn);
  if (recipe.steps.some((s) => !s.stop)) fail(RUNTIME_TEXT.needsStop);
  const port = Number(overlay.PORT);
  const steps = recipe.steps.map((s) => {
    const out = { ...s, argv: isolateVector(s.argv, overlay), stop: isolateVector(s.stop!, overlay) };
    if (s.ready?.kind === "http") out.ready = { ...s.ready, url: substitute(s.ready.url, overlay) };
    if (s.ready?.kind === "port" && s.ready.port >= BLOCKS.start && s.ready.port < BLOCKS.start + BLOCKS.size)
      out.ready = { ...s.ready, port: port + (s.ready.port - BLOCKS.start) };
    return out;
  });
  return validateLaunchRecipe({ ...recipe, steps });
}

// ---- the Compose configuration --------------------------------------------

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

export function checkComposeIsolation(config: unknown, range: PortRange, composeProject: string): void {
  if (!isObject(config) || !isObject(config.services)) return fail(RUNTIME_TEXT.composeShape);
  const ports = new Set(rangePorts(range).map(String));
  for (const service of Object.values(config.services)) {
    if (!isObject(service) || service.container_name !== undefined || service.network_mode === "host") fail(RUNTIME_TEXT.composeBypass);
    const s = service as Record<string, unknown>;
    for (const p of Array.isArray(s.ports) ? s.ports : []) {
      if (!isObject(p)) continue;
      if (p.published !== undefined && !(/^\d+$/.test(String(p.published)) && ports.has(String(Number(p.published))))) fail(RUNTIME_TEXT.composePorts);
      if (p.protocol !== undefined && p.protocol !== "tcp") fail(RUNTIME_TEXT.composeTcp);
    }
    for (const v of Array.isArray(s.volumes) ? s.volumes : []) if (isObject(v) && v.type === "bind" && v.read_only !== true) fail(RUNTIME_TEXT.composeBind);
  }
  for (const group of [config.volumes, config.networks]) {
    if (!isObject(group)) continue;
    for (const entry of Object.values(group)) {
      const e = isObject(entry) ? entry : {};
      if (e.external === true || isObject(e.external) || typeof e.name !== "string" || !e.name.startsWith(`${composeProject}_`)) fail(RUNTIME_TEXT.composeScope);
    }
  }
}

// ---- runtime commands -------------------------------------------------------

export class RuntimeCommandError extends Error {
  constructor(
    message: string,
    readonly definite: boolean,
  ) {
    super(message);
  }
}

// `started` hears of the process, so a caller can tell when it has ended
// even after a time-out gave up on it.
export async function runRuntimeCommand(
  target: LaunchTarget,
  argv: string[],
  timeoutMs = 30000,
  started?: (handle: CommandHandle) => void,
): Promise<string> {
  const handle = target.start(argv);
  started?.(handle);
  const out = new TextTail(64000);
  const err = new TextTail(4096);
  handle.onStdoutText((t) => out.push(t));
  handle.onStderrText((t) => err.push(t));
  let timer: ReturnType<typeof setTimeout> | undefined;
  const timeout = new Promise<"timeout">((resolve) => (timer = setTimeout(() => resolve("timeout"), timeoutMs)));
  try {
    const r = await Promise.race([handle.onExit, timeout]);
    if (r === "timeout") {
      handle.cancel();
      throw new RuntimeCommandError(RUNTIME_TEXT.timedOut, false);
    }
    if (r.code === 0 && !r.signal) return out.value();
    throw new RuntimeCommandError(`Runtime command failed (${codeText(r)}): ${err.value().trim()}`, r.code !== null && !r.signal);
  } catch (e) {
    if (e instanceof RuntimeCommandError) throw e;
    throw new RuntimeCommandError((e instanceof Error ? e.message : String(e)).replace(/^Error: /, ""), false);
  } finally {
    clearTimeout(timer);
  }
}

// ---- the lease script -------------------------------------------------------

// Reserves or releases a block of ports for a runtime id under an exclusive
// lock in a private lease folder; prints one JSON line. `base` is where the
// folder lives ("/tmp" on every host).
export function leaseScript(base = "/tmp"): string {
  return `import errno,fcntl,json,os,socket,stat,sys,tempfile
action,rid,token=sys.argv[1],sys.argv[2],sys.argv[3]
start,size=int(sys.argv[4]),int(sys.argv[5])
d=os.path.join(${JSON.stringify(base)},"pelko-runtime-%d"%os.getuid())
try:
    os.mkdir(d,0o700)
except FileExistsError:
    pass
st=os.lstat(d)
if not stat.S_ISDIR(st.st_mode) or st.st_uid!=os.getuid() or stat.S_IMODE(st.st_mode)!=0o700:
    raise SystemExit("Unsafe runtime lease directory")
lock=os.open(os.path.join(d,"lock"),os.O_RDWR|os.O_CREAT|os.O_NOFOLLOW,0o600)
fcntl.flock(lock,fcntl.LOCK_EX)
path=os.path.join(d,"leases.json")
try:
    with open(path) as f:
        leases=json.load(f)
except FileNotFoundError:
    leases={}
if not isinstance(leases,dict):
    raise SystemExit("Invalid runtime lease file")
ignored=(errno.EAFNOSUPPORT,errno.EPROTONOSUPPORT,errno.EADDRNOTAVAIL)
if action=="reserve":
    if rid in leases:
        print(json.dumps({"ownerConflict":True}))
        sys.exit(0)
    busy=set()
    for l in leases.values():
        busy.update(range(int(l["start"]),int(l["start"])+int(l["size"])))
    conflicts=[]
    socks=[]
    try:
        for p in range(start,start+size):
            if p in busy:
                conflicts.append(p)
                continue
            for fam,addr in ((socket.AF_INET,"0.0.0.0"),(socket.AF_INET6,"::")):
                try:
                    s=socket.socket(fam,socket.SOCK_STREAM)
                    socks.append(s)
                    if fam==socket.AF_INET6:
                        s.setsockopt(socket.IPPROTO_IPV6,socket.IPV6_V6ONLY,1)
                    s.bind((addr,p))
                except OSError as e:
                    if e.errno==errno.EADDRINUSE:
                        conflicts.append(p)
                        break
                    if fam==socket.AF_INET6 and e.errno in ignored:
                        continue
                    raise
    finally:
        for s in socks:
            s.close()
    if not conflicts:
        leases[rid]={"token":token,"start":start,"size":size}
    result={"busy":sorted(set(conflicts))}
elif action=="release":
    held=leases.get(rid)
    if held is not None and held.get("token")!=token:
        raise SystemExit("Runtime ownership changed; refusing release")
    leases.pop(rid,None)
    result={"released":True}
else:
    raise SystemExit("Unknown lease action")
fd,tmp=tempfile.mkstemp(dir=d,prefix=".leases-")
try:
    with os.fdopen(fd,"w") as f:
        json.dump(leases,f)
        f.flush()
        os.fsync(f.fileno())
    os.replace(tmp,path)
finally:
    if os.path.exists(tmp):
        os.unlink(tmp)
print(json.dumps(result))
`;
}

export class OwnershipConflictError extends Error {
  constructor() {
    super(RUNTIME_TEXT.ownerConflict);
  }
}

function leaseArgv(action: "reserve" | "release", id: string, token: string, range: PortRange, base: string): string[] {
  checkRange(range);
  if (!HEX32.test(id) || !HEX32.test(token)) fail(RUNTIME_TEXT.leaseIdentity);
  return ["python3", "-I", "-c", leaseScript(base), action, id, token, String(range.start), String(range.size)];
}

export async function reserveLease(target: LaunchTarget, id: string, token: string, range: PortRange, base = "/tmp"): Promise<number[]> {
  const answer: unknown = JSON.parse(await runRuntimeCommand(target, leaseArgv("reserve", id, token, range, base)));
  if (isObject(answer) && "ownerConflict" in answer) throw new OwnershipConflictError();
  const ports = rangePorts(range);
  if (!isObject(answer) || !Array.isArray(answer.busy) || !answer.busy.every((p) => Number.isInteger(p) && ports.includes(p as number)))
    fail(RUNTIME_TEXT.reserveAnswer);
  return (answer as { busy: number[] }).busy;
}

export async function releaseLease(target: LaunchTarget, id: string, token: string, range: PortRange, base = "/tmp"): Promise<void> {
  const answer: unknown = JSON.parse(await runRuntimeCommand(target, leaseArgv("release", id, token, range, base)));
  if (!isObject(answer) || answer.released !== true) fail(RUNTIME_TEXT.releaseAnswer);
}
