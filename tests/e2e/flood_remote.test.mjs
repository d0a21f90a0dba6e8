// The flood of flood.test.mjs from remote peers: everything an SSH server and
// a Telnet server send reaches the pane whole and in order. A file of its
// own, since each file has one time limit and five floods in one file need
// more than it on a slow, loaded machine.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { after, before, test } from "node:test";
import { By, until as seen } from "selenium-webdriver";
import { startApp, startSshd, until } from "./driver.mjs";
import { FLOOD, LINES, WIDTH, activePane, floodArrivesWhole, screen, typeInto } from "./flood_support.mjs";

let app;
before(async () => {
  app = await startApp({ settings: { scrollback: 200000 } });
});
after(async () => {
  await app?.stop();
});

const run = (script, ...args) => app.driver.executeScript(script, ...args);

test("the same flood over SSH arrives whole", async (t) => {
  const sshd = await startSshd();
  try {
    if (sshd.error) return t.skip(`the SSH test server cannot run here: ${sshd.error}`);
    const host = { id: "h-flood", label: "flood", host: "127.0.0.1", port: sshd.port, username: sshd.user, auth: "key", key_path: sshd.plainKey };
    await run("window.pelkoWorkspace.openPane('ssh', arguments[0]);", host);
    const paneId = await activePane(app);
    const dialog = await app.driver.wait(seen.elementLocated(By.css(".hostkey-modal")), 60000);
    await dialog.findElement(By.css(".modal-actions button:last-child")).click();
    await until(async () => (await screen(app, paneId)).includes("$"), { timeout: 60000 });
    await typeInto(app, paneId, `${FLOOD}\n`);
    await floodArrivesWhole(app, paneId);
  } finally {
    await sshd.stop?.();
  }
});

test("the same flood from a Telnet server arrives whole", async () => {
  // A peer that sends the numbered lines at once, then waits for the client to go.
  const peer = spawn("python3", ["-c", `
import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(1)
print(s.getsockname()[1], flush=True)
s.settimeout(300)
c, _ = s.accept()
c.settimeout(300)
c.sendall("".join("%0${WIDTH}d\\r\\n" % i for i in range(1, ${LINES} + 1)).encode() + b"telnet-done\\r\\n")
try:
    while c.recv(65536):
        pass
except OSError:
    pass
`], { stdio: ["ignore", "pipe", "inherit"] });
  try {
    const port = await new Promise((resolve, reject) => {
      peer.stdout.once("data", (d) => resolve(Number(String(d).trim())));
      peer.once("exit", (code) => reject(new Error(`the Telnet peer ended early (${code})`)));
    });
    await run("window.pelkoWorkspace.openPane('telnet', arguments[0]);", { id: "t-flood", label: "telnet", host: "127.0.0.1", port });
    const paneId = await activePane(app);
    await floodArrivesWhole(app, paneId, "telnet-done");
  } finally {
    peer.kill();
  }
});
