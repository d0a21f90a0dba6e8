// A Secret Service of a test's own: a private session bus and
// gnome-keyring's secrets component with an unlocked login keyring in a
// temporary folder. The program gets `env`; `lookup` reads an entry the way
// a user would, with secret-tool. `stop` ends both daemons and the folder.
import { execFileSync, spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";

export async function startKeyring() {
  const dir = mkdtempSync(path.join(tmpdir(), "pelko-keyring-"));
  mkdirSync(path.join(dir, "data"));
  mkdirSync(path.join(dir, "runtime"), { mode: 0o700 });
  const address = `unix:path=${path.join(dir, "bus")}`;
  const bus = spawn("dbus-daemon", ["--session", "--nofork", `--address=${address}`, "--print-address=1"], {
    stdio: ["ignore", "pipe", "ignore"],
  });
  await new Promise((resolve, reject) => {
    bus.stdout.once("data", resolve);
    bus.once("exit", (code) => reject(new Error(`dbus-daemon ended early (${code})`)));
  });
  const env = { DBUS_SESSION_BUS_ADDRESS: address };
  const daemonEnv = { ...process.env, ...env, HOME: dir, XDG_DATA_HOME: path.join(dir, "data"), XDG_RUNTIME_DIR: path.join(dir, "runtime") };
  const keyring = spawn("gnome-keyring-daemon", ["--foreground", "--unlock", "--components=secrets"], {
    env: daemonEnv,
    stdio: ["pipe", "ignore", "ignore"],
  });
  keyring.stdin.end("pelko-test-keyring");
  const lookup = (account) => {
    try {
      return execFileSync("secret-tool", ["lookup", "service", "com.tuvo.pelko", "account", account], {
        env: { ...process.env, ...env },
        encoding: "utf8",
      });
    } catch {
      return null;
    }
  };
  // Ready once the daemon owns the service's name. Nothing asks for the
  // service before that: the bus would start another daemon of its own.
  const owned = () => {
    try {
      const out = execFileSync("dbus-send", ["--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
        "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"], { env: { ...process.env, ...env }, encoding: "utf8" });
      return /boolean true/.test(out);
    } catch {
      return false;
    }
  };
  for (let i = 0; i < 100 && !owned(); i++) await new Promise((r) => setTimeout(r, 100));
  return {
    env,
    lookup,
    async stop() {
      for (const p of [keyring, bus]) {
        if (p.exitCode !== null) continue;
        const gone = new Promise((r) => p.once("exit", r));
        p.kill();
        await gone;
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}
