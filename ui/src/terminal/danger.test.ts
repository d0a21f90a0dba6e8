import { expect, test } from "vitest";
import { assessArgv, assessCommandText, isSweepingPath, splitSegments } from "./danger";

// [text, severity or null, a piece of the reason]
const rows: [string, "low" | "medium" | "high" | null, string?][] = [
  // fork bomb, with and without blanks
  [":(){ :|:& };:", "high", "Fork bomb"],
  [": ( ) { : | : & } ; :", "high", "Fork bomb"],
  // rm
  ["sudo rm -rf /", "high", "Recursive force-delete"],
  ["rm -r build", "low", "Recursive delete of build —"],
  ["rm -f file", null],
  ["rm -R ~/", "high"],
  ["rm --recursive /tmp", "high"],
  ["rm -r", "high"],
  ["rm -r --no-preserve-root src", "high"],
  ["rm -rf ./build dist", "low", "of ./build dist"],
  ["/bin/rm -rf $HOME/*", "high"],
  ["\\rm -rf *", "high"],
  ["FOO=1 nice -- rm -rf /usr/", "high"],
  ["echo hi; rm -rf ~", "high"],
  ["echo 'hi; rm -rf ~'", null],
  // dd, mkfs, device redirect
  ["dd if=img.iso of=/dev/sdb bs=4M", "high", "block device /dev/sdb,"],
  ["dd if=/dev/zero of=/dev/loop0", "high"],
  ["dd if=a of=b.img", null],
  ["mkfs -t ext4 /dev/sdb1", "high", "mkfs formats"],
  ["mkfs.ext4 /dev/sdb1", "high"],
  ["cat img > /dev/sda", "high", "block device /dev/sda overwrites"],
  ["cat img >/dev/nvme0n1", "high", "/dev/nvme0n1"],
  ["echo x 2>/dev/sda", null],
  ["echo x > /dev/null", null],
  // chmod
  ["chmod -R 777 /", "high", "Recursive chmod 777 makes files world-writable across a system path,"],
  ["chmod -R 777 build", "medium", "Recursive chmod 777 makes files world-writable, a serious"],
  ["chmod -R 0777 build", null],
  ["chmod -R 755 /etc", "high", "Recursive chmod across a system/root path"],
  ["chmod -R a+w /var", "high", "world-writable across"],
  ["chmod -R 755 build", null],
  ["chmod 777 /", null],
  // chown
  ["chown -R me:me /", "high", "Recursive chown"],
  ["chgrp -R staff /usr", "high"],
  ["chown -R me ./build/x", null],
  ["chown -R / file", null],
  // git push
  ["git push --force origin feature", "medium", "Force-push rewrites"],
  ["git push origin +main", "high", "protected branch"],
  ["git push origin main", null],
  ["git push -f origin HEAD:refs/heads/Release", "high"],
  ["git push --force-with-lease=main origin topic", "medium"],
  ["git push --force-with-lease origin dev:team/stable", "high"],
  ["git push --follow-tags origin main", null],
  // SQL
  ["psql -c 'DELETE FROM users'", "high", "DELETE FROM without a WHERE"],
  ["psql -c 'DELETE FROM users WHERE id = 1'", null],
  ["DROP DATABASE shop", "high", "DROP DATABASE"],
  ["mysql -e \"select 1; drop table t\"", "high", "DROP TABLE"],
  ["sqlite3 db.sqlite 'truncate logs'", "high", "TRUNCATE"],
  ["echo 'drop database x'", null],
  // docker
  ["docker volume prune", "high", "docker volume prune"],
  ["docker system prune", "medium", "docker prune removes"],
  ["podman image prune -a", "high", "docker prune -a removes"],
  ["docker system prune --volumes", "high"],
  ["docker rm -f web", "medium", "Force-removing"],
  ["docker rm web", null],
  // kubectl
  ["kubectl delete namespace prod", "high", "namespace"],
  ["oc delete ns dev", "high"],
  ["kubectl delete pods --all", "high", "--all removes"],
  ["kubectl delete pod web", null],
  // power
  ["sudo shutdown -h now", "medium", "shutdown will power off"],
  ["reboot", "medium", "reboot will"],
  ["init 6", "medium", "init 6 halts"],
  ["init 3", null],
  ["systemctl reboot", "medium", "systemctl poweroff/reboot/halt"],
  ["systemctl restart nginx", null],
  // packages
  ["apt purge nginx", "medium", "Purging packages"],
  ["apt-get remove -y --purge nginx", "medium"],
  ["apt-get remove nginx", null],
  ["dpkg -P nginx", "medium", "dpkg --purge"],
  ["pacman -Rns vim", "medium", "pacman -Rns"],
  ["pacman -S vim", null],
  ["dnf remove -y vim", "medium", "Unattended"],
  ["yum remove vim", null],
  ["rpm -e vim", "medium", "rpm -e"],
  // truncation of configuration files
  ["> /etc/hosts", "medium", "Truncating /etc/hosts to empty"],
  [": > .env", "medium", "Truncating .env"],
  ["echo -n > ~/.bashrc", "medium", "Truncating ~/.bashrc"],
  ["printf '' > \"app.YAML\"", "medium", "Truncating app.YAML"],
  ["true >config.toml", "medium"],
  ["echo hi > app.conf", null],
  ["echo >> /etc/hosts", null],
  ["> notes.txt", null],
  // nothing at all
  ["", null],
  ["   ", null],
  ["sudo", null],
];

test.each(rows)("assessCommandText %j", (text, severity, reason) => {
  const finding = assessCommandText(text);
  expect(finding?.severity ?? null).toBe(severity);
  if (reason) expect(finding?.reason).toContain(reason);
});

test("the worst segment wins and names itself; an earlier equal stays", () => {
  expect(assessCommandText("rm -r build && rm -rf /")).toMatchObject({ severity: "high", segment: "rm -rf /" });
  expect(assessCommandText("reboot; shutdown now")?.segment).toBe("reboot");
});

test.each([
  [["bash", "-lc", "mkfs.ext4 /dev/sdb1"], "high"],
  [["sudo", "sh", "-c", "rm -r build"], "low"],
  [["rm", "-rf", "/"], "high"],
  [["git", "push", "--force", "origin", "x"], "medium"],
  [["ls", "-la"], null],
  [["sudo"], null],
  [[], null],
] as const)("assessArgv %j", (argv, severity) => {
  expect(assessArgv([...argv])?.severity ?? null).toBe(severity);
});

test.each([
  ["/", true], ["//", true], ["/tmp/", true], ["/usr/local", false], ["~/*", true], ["$HOME", true], ["${HOME}/*", true],
  ["**", true], ["/*/x", true], ["./src", false], ["build", false], ["..", true],
])("isSweepingPath %j", (path, yes) => {
  expect(isSweepingPath(path)).toBe(yes);
});

test("segments split outside quotes only", () => {
  expect(splitSegments("a && b || c | d; e\nf & g 'h;i' \"j|k\"")).toEqual(["a", "b", "c", "d", "e", "f & g 'h;i' \"j|k\""]);
});
