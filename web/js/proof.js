// The password proof. The password never leaves the page: it is stretched here with the salt and
// iteration count of the host's challenge into the same verifier the host keeps, and only an HMAC
// of that verifier over a nonce this page chose goes out.

const utf8 = new TextEncoder();

export function toHex(bytes) {
  let text = '';
  for (const byte of bytes) text += byte.toString(16).padStart(2, '0');
  return text;
}

// Lowercase hex text to bytes; null for anything else (odd length, uppercase, other characters).
export function fromHex(text) {
  if (typeof text !== 'string' || text.length % 2 !== 0 || !/^[0-9a-f]*$/.test(text)) return null;
  const bytes = new Uint8Array(text.length / 2);
  for (let i = 0; i < bytes.length; ++i) bytes[i] = parseInt(text.substr(2 * i, 2), 16);
  return bytes;
}

// 32 random bytes from the system's generator, as 64 lowercase hex digits.
export function randomNonce(source = globalThis.crypto) {
  const bytes = new Uint8Array(32);
  source.getRandomValues(bytes);
  return toHex(bytes);
}

// PBKDF2-HMAC-SHA256 of the password's UTF-8 with the salt, 32 bytes.
export async function verifier(password, salt, iterations, subtle = globalThis.crypto.subtle) {
  const key = await subtle.importKey('raw', utf8.encode(password), 'PBKDF2', false, ['deriveBits']);
  const bits = await subtle.deriveBits({ name: 'PBKDF2', hash: 'SHA-256', salt, iterations }, key, 256);
  return new Uint8Array(bits);
}

// The verifier as a signing key that cannot be read back out of WebCrypto, with the challenge it
// answers: a page signs in again with it after a dropped connection without asking for the
// password. The verifier's bytes are wiped once imported.
export async function signingKey(password, salt, iterations, subtle = globalThis.crypto.subtle) {
  const secret = await verifier(password, salt, iterations, subtle);
  const key = await subtle.importKey('raw', secret, { name: 'HMAC', hash: 'SHA-256' }, false, ['sign']);
  secret.fill(0);
  return { key, salt: toHex(salt), iterations };
}

// Whether `signing` (from signingKey) answers a challenge with these salt and iterations.
export function answersChallenge(signing, salt, iterations) {
  return !!signing && signing.salt === toHex(salt) && signing.iterations === iterations;
}

// Lowercase hex of HMAC-SHA256(the signing key's verifier, the nonce's hex text as UTF-8).
export async function sign(signing, nonce, subtle = globalThis.crypto.subtle) {
  return toHex(new Uint8Array(await subtle.sign('HMAC', signing.key, utf8.encode(nonce))));
}

// Lowercase hex of HMAC-SHA256(verifier, the nonce's hex text as UTF-8).
export async function proof(password, salt, iterations, nonce, subtle = globalThis.crypto.subtle) {
  return sign(await signingKey(password, salt, iterations, subtle), nonce, subtle);
}
