// Regenerates tests/data/mlkem/noble_mlkem768_kat.json: ML-KEM-768 known answers from @noble/post-quantum.
// Run: cd scripts/mlkem_kat && npm ci && node make_vectors.mjs > ../../tests/data/mlkem/noble_mlkem768_kat.json
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';

const hex = (bytes) => Buffer.from(bytes).toString('hex');
// Fixed inputs, so a rerun gives the same file.
const derive = (label, length) => new Uint8Array(createHash('shake256', { outputLength: length }).update(label).digest());
const version = JSON.parse(readFileSync(new URL('./node_modules/@noble/post-quantum/package.json', import.meta.url))).version;

const seeds = [new Uint8Array(64), new Uint8Array(64).fill(0xff), derive('jfv ml-kem-768 kat seed 2', 64), derive('jfv ml-kem-768 kat seed 3', 64)];
const messages = [new Uint8Array(32), new Uint8Array(32).fill(0xff), derive('jfv ml-kem-768 kat message 2', 32), derive('jfv ml-kem-768 kat message 3', 32)];
// One flipped bit each: first byte of u, last byte of u, inside v, last byte of v.
const tampered = [[0, 0x01], [959, 0x80], [1000, 0x10], [1087, 0x80]];

const vectors = seeds.map((seed, i) => {
  const { publicKey, secretKey } = ml_kem768.keygen(seed);
  const { cipherText, sharedSecret } = ml_kem768.encapsulate(publicKey, messages[i]);
  if (hex(ml_kem768.decapsulate(cipherText, secretKey)) !== hex(sharedSecret)) throw new Error('round trip failed');
  const bad = Uint8Array.from(cipherText);
  bad[tampered[i][0]] ^= tampered[i][1];
  return {
    seed: hex(seed), public_key: hex(publicKey), private_key: hex(secretKey),
    message: hex(messages[i]), ciphertext: hex(cipherText), shared_secret: hex(sharedSecret),
    tampered_ciphertext: hex(bad), rejection_shared_secret: hex(ml_kem768.decapsulate(bad, secretKey)),
  };
});
process.stdout.write(JSON.stringify({ generator: `@noble/post-quantum ${version} (ml_kem768)`, vectors }, null, 1) + '\n');
