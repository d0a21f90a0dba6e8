// An independent implementation of the sync keys and of sealed shares, on
// @noble's Argon2id, SHA-256, XChaCha20-Poly1305 and X25519: what it derives,
// opens and seals must agree with the core byte for byte. Prints JSON.
//   node sync_share_oracle.mjs sync-keys <passphrase>
//   node sync_share_oracle.mjs sync-open <passphrase> <docType> <ciphertext Base64>
//   node sync_share_oracle.mjs sync-seal <passphrase> <docType> <plaintext>
//   node sync_share_oracle.mjs share-keypair
//   node sync_share_oracle.mjs share-open <secret hex> <context> <share Base64>
//   node sync_share_oracle.mjs share-seal <recipient public key Base64> <context> <plaintext>
// A plaintext "hex:6162" is the bytes 0x61 0x62.
import { randomBytes } from 'node:crypto';
import { argon2id } from '@noble/hashes/argon2';
import { sha256 } from '@noble/hashes/sha2';
import { xchacha20poly1305 } from '@noble/ciphers/chacha';
import { x25519 } from '@noble/curves/ed25519';

const text = (s) => new TextEncoder().encode(s);
const hex = (b) => Buffer.from(b).toString('hex');
const b64 = (b) => Buffer.from(b).toString('base64');
const concat = (...parts) => Buffer.concat(parts.map((p) => Buffer.from(p)));
const out = (value) => process.stdout.write(JSON.stringify(value));
// A plaintext argument "hex:..." stands for those bytes (texts that are not UTF-8).
const bytesOf = (s) => (s.startsWith('hex:') ? Buffer.from(s.slice(4), 'hex') : text(s));

function syncKeys(passphrase) {
  const root = argon2id(text(passphrase), text('pelko.sync.v1.app-salt'), { t: 2, m: 19456, p: 1, dkLen: 32, version: 0x13 });
  const label = (l) => sha256(concat(root, text(l)));
  return { root, syncId: hex(label('pelko-sync-id')), authToken: hex(label('pelko-sync-auth')), key: label('pelko-sync-enc') };
}

function shareKey(eph, recipient, sender, first, second) {
  return sha256(concat(text('pelko-sealed-share-key-v1'), eph, recipient, sender, first, second));
}

const [mode, ...args] = process.argv.slice(2);
if (mode === 'sync-keys') {
  const k = syncKeys(args[0]);
  out({ root: hex(k.root), syncId: k.syncId, authToken: k.authToken });
} else if (mode === 'sync-open') {
  const [passphrase, docType, sealed] = args;
  const blob = Buffer.from(sealed, 'base64');
  const plain = xchacha20poly1305(syncKeys(passphrase).key, blob.subarray(0, 24), text('pelko-sync-v1|' + docType)).decrypt(blob.subarray(24));
  out(new TextDecoder().decode(plain));
} else if (mode === 'sync-seal') {
  const [passphrase, docType, plaintext] = args;
  const nonce = randomBytes(24);
  const sealed = xchacha20poly1305(syncKeys(passphrase).key, nonce, text('pelko-sync-v1|' + docType)).encrypt(bytesOf(plaintext));
  out(b64(concat(nonce, sealed)));
} else if (mode === 'share-keypair') {
  const secret = randomBytes(32);
  out({ secret: hex(secret), publicKey: b64(x25519.getPublicKey(secret)) });
} else if (mode === 'share-open') {
  const [secretHex, context, sealed] = args;
  const secret = Buffer.from(secretHex, 'hex');
  const share = Buffer.from(sealed, 'base64');
  const eph = share.subarray(0, 32);
  const sender = share.subarray(32, 64);
  const key = shareKey(eph, x25519.getPublicKey(secret), sender, x25519.getSharedSecret(secret, eph), x25519.getSharedSecret(secret, sender));
  const plain = xchacha20poly1305(key, share.subarray(64, 88), text('pelko-seal-v1|' + context)).decrypt(share.subarray(88));
  out({ plaintext: new TextDecoder().decode(plain), senderPublicKey: b64(sender) });
} else if (mode === 'share-seal') {
  const [recipientB64, context, plaintext] = args;
  const recipient = Buffer.from(recipientB64, 'base64');
  const senderSecret = randomBytes(32);
  const ephSecret = randomBytes(32);
  const sender = x25519.getPublicKey(senderSecret);
  const eph = x25519.getPublicKey(ephSecret);
  const key = shareKey(eph, recipient, sender, x25519.getSharedSecret(ephSecret, recipient), x25519.getSharedSecret(senderSecret, recipient));
  const nonce = randomBytes(24);
  const sealed = xchacha20poly1305(key, nonce, text('pelko-seal-v1|' + context)).encrypt(bytesOf(plaintext));
  out({ share: b64(concat(eph, sender, nonce, sealed)), senderPublicKey: b64(sender) });
} else {
  process.stderr.write('usage: see the head of sync_share_oracle.mjs\n');
  process.exit(2);
}
