// An independent reader and writer of the vault's files, on @noble's
// Argon2id and XChaCha20-Poly1305: what it opens and seals must agree with
// the core byte for byte.
//   node vault_oracle.mjs open <config dir> <passcode>
//     prints {"hosts": <plaintext>, "secrets": <plaintext or null>}
//   node vault_oracle.mjs seal <config dir> <passcode> <hosts JSON text>
//     writes vault.bin and vault.meta.json for that passcode
import { readFileSync, writeFileSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { randomBytes } from 'node:crypto';
import { argon2id } from '@noble/hashes/argon2';
import { xchacha20poly1305 } from '@noble/ciphers/chacha';

const [mode, dir, passcode, hostsText] = process.argv.slice(2);
const derive = (salt) => argon2id(new TextEncoder().encode(passcode), salt, { t: 2, m: 19456, p: 1, dkLen: 32, version: 0x13 });
const open = (key, blob) => new TextDecoder().decode(xchacha20poly1305(key, blob.subarray(0, 24)).decrypt(blob.subarray(24)));

if (mode === 'open') {
  const vault = readFileSync(join(dir, 'vault.bin'));
  const key = derive(vault.subarray(0, 16));
  const secretsPath = join(dir, 'vault.secrets.bin');
  const secrets = existsSync(secretsPath) ? open(key, readFileSync(secretsPath)) : null;
  process.stdout.write(JSON.stringify({ hosts: open(key, vault.subarray(16)), secrets }));
} else if (mode === 'seal') {
  const salt = randomBytes(16);
  const nonce = randomBytes(24);
  const key = derive(salt);
  const sealed = xchacha20poly1305(key, nonce).encrypt(new TextEncoder().encode(hostsText));
  writeFileSync(join(dir, 'vault.bin'), Buffer.concat([salt, nonce, sealed]), { mode: 0o600 });
  const meta = `{\n  "salt": "${salt.toString('base64')}",\n  "kdf": "argon2id",\n  "ver": 1\n}`;
  writeFileSync(join(dir, 'vault.meta.json'), meta, { mode: 0o600 });
} else {
  process.stderr.write('usage: vault_oracle.mjs open|seal <dir> <passcode> [hosts JSON]\n');
  process.exit(2);
}
