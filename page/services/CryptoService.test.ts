import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { pbkdf2Sync } from 'node:crypto';
// @ts-expect-error the package ships no type declarations
import sodium from 'libsodium-wrappers';
import { CryptoService } from './CryptoService';

const SALT = 'quastrel-fonyxa-r4';

// Independent reference: Node's own PBKDF2.
function referenceKey(fingerprint: string): Uint8Array {
  return new Uint8Array(pbkdf2Sync(Buffer.from(fingerprint, 'utf8'), Buffer.from(SALT, 'utf8'), 100000, 32, 'sha256'));
}

async function readyVault(): Promise<CryptoService> {
  const vault = new CryptoService();
  await vault.initialize();
  return vault;
}

function setInnerWidth(width: number): void {
  Object.defineProperty(window, 'innerWidth', { value: width, configurable: true, writable: true });
}

beforeAll(async () => {
  await sodium.ready;
});

afterEach(() => {
  vi.restoreAllMocks();
});

describe('device fingerprint', () => {
  it('is compact JSON with the members in fixed order, taken from the platform', () => {
    const text = new CryptoService().generateDeviceFingerprint();
    const q = JSON.stringify;
    expect(text).toBe(
      `{"ua":${q(navigator.userAgent)},"lang":${q(navigator.language)},` +
        `"screenW":${window.innerWidth},"screenH":${window.innerHeight},` +
        `"colorDepth":${screen.colorDepth},"pixelDepth":${screen.pixelDepth},` +
        `"timezone":${q(Intl.DateTimeFormat().resolvedOptions().timeZone)},` +
        `"hardwareConcurrency":${navigator.hardwareConcurrency}}`,
    );
  });

  it('reports 0 processors when the platform reports none', () => {
    vi.spyOn(navigator, 'hardwareConcurrency', 'get').mockReturnValue(undefined as unknown as number);
    expect(JSON.parse(new CryptoService().generateDeviceFingerprint()).hardwareConcurrency).toBe(0);
  });
});

describe('key derivation', () => {
  it.each([
    ['{"ua":"x","lang":"en-US","screenW":1400,"screenH":900,"colorDepth":24,"pixelDepth":24,"timezone":"UTC","hardwareConcurrency":8}'],
    ['non-ASCII fingerprint: Zürich ✓'],
    [''],
  ])('matches an independent PBKDF2-HMAC-SHA-256 for %j', async (fingerprint) => {
    const key = await new CryptoService().deriveKeyFromFingerprint(fingerprint);
    expect(key).toBeInstanceOf(Uint8Array);
    expect(Buffer.from(key).toString('hex')).toBe(Buffer.from(referenceKey(fingerprint)).toString('hex'));
  });

  it('reports a missing platform derivation with both messages, and a later initialize retries', async () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const vault = new CryptoService();
    const importKey = vi.spyOn(crypto.subtle, 'importKey').mockRejectedValueOnce(new Error('not secure'));
    await expect(vault.initialize()).rejects.toThrow(/^Crypto initialization failed$/);
    expect(errors.mock.calls.map((c) => c[0])).toEqual(['Key derivation failed:', 'Failed to initialize crypto service:']);
    expect(() => vault.encrypt('x')).toThrow(/^Crypto service not initialized$/);
    importKey.mockRestore();
    await vault.initialize();
    expect(vault.decrypt(vault.encrypt('ok'))).toBe('ok');
  });

  it('derives once: a second initialize keeps the key', async () => {
    const vault = await readyVault();
    const sealed = vault.encrypt('kept');
    const derive = vi.spyOn(vault, 'deriveKeyFromFingerprint');
    setInnerWidth(window.innerWidth + 1);
    try {
      await vault.initialize();
    } finally {
      setInnerWidth(window.innerWidth - 1);
    }
    expect(derive).not.toHaveBeenCalled();
    expect(vault.decrypt(sealed)).toBe('kept');
  });
});

describe('sealing', () => {
  it('interoperates with libsodium secretbox in both directions', async () => {
    const vault = await readyVault();
    const key = referenceKey(vault.generateDeviceFingerprint());
    const plain = '{"accessJwt":"a.b.c","handle":"zoë.test","note":"𝄞"}';

    const sealed = Buffer.from(vault.encrypt(plain), 'base64');
    const opened = sodium.crypto_secretbox_open_easy(sealed.subarray(24), sealed.subarray(0, 24), key);
    expect(Buffer.from(opened).toString('utf8')).toBe(plain);

    const nonce = sodium.randombytes_buf(24);
    const box = sodium.crypto_secretbox_easy(Buffer.from(plain, 'utf8'), nonce, key);
    const foreign = Buffer.concat([Buffer.from(nonce), Buffer.from(box)]).toString('base64');
    expect(vault.decrypt(foreign)).toBe(plain);

    // Bytes that are no UTF-8 open all the same, as replacement characters.
    const malformed = sodium.crypto_secretbox_easy(Uint8Array.of(0x61, 0xff, 0xc3, 0x62), nonce, key);
    expect(vault.decrypt(Buffer.concat([Buffer.from(nonce), Buffer.from(malformed)]).toString('base64'))).toBe('a\ufffd\ufffdb');
  });

  it.each([
    ['', 40, 56],
    ['a', 41, 56],
    ['ab', 42, 56],
    ['é', 42, 56],
    ['abc', 43, 60],
  ])('seals %j to nonce + authenticator + ciphertext (%i bytes, %i Base64 chars)', async (plain, bytes, chars) => {
    const vault = await readyVault();
    const sealed = vault.encrypt(plain);
    expect(sealed).toHaveLength(chars);
    expect(sealed).toMatch(/^[A-Za-z0-9+/]+={0,2}$/);
    expect(Buffer.from(sealed, 'base64')).toHaveLength(bytes);
    expect(vault.decrypt(sealed)).toBe(plain);
  });

  it('uses a fresh nonce for every sealing', async () => {
    const vault = await readyVault();
    const [a, b] = [vault.encrypt('same'), vault.encrypt('same')];
    expect(a).not.toBe(b);
    expect(a.slice(0, 32)).not.toBe(b.slice(0, 32));
    expect([vault.decrypt(a), vault.decrypt(b)]).toEqual(['same', 'same']);
  });

  it('opens with forgiving Base64: white space inside and no "=" fill', async () => {
    const vault = await readyVault();
    const sealed = vault.encrypt('a');
    expect(sealed.endsWith('=')).toBe(true);
    const loose = ` ${sealed.slice(0, 20)}\n${sealed.slice(20, 40)}\t${sealed.slice(40).replace(/=+$/, '')} `;
    expect(vault.decrypt(loose)).toBe('a');
  });
});

describe('failures', () => {
  it('refuses both directions before initialize, without the decryption prefix', () => {
    const vault = new CryptoService();
    expect(() => vault.encrypt('x')).toThrow(/^Crypto service not initialized$/);
    expect(() => vault.decrypt('AAAA')).toThrow(/^Crypto service not initialized$/);
  });

  it('rejects every changed byte of a sealed text', async () => {
    const vault = await readyVault();
    const sealed = Buffer.from(vault.encrypt('{"did":"did:plc:x"}'), 'base64');
    for (const position of [0, 23, 24, 39, 40, sealed.length - 1]) {
      const tampered = Buffer.from(sealed);
      tampered[position] ^= 0x01;
      expect(() => vault.decrypt(tampered.toString('base64'))).toThrow(
        /^Decryption error: Decryption failed - invalid key or corrupted data$/,
      );
    }
    expect(() => vault.decrypt(sealed.subarray(0, 39).toString('base64'))).toThrow(
      /^Decryption error: Decryption failed - invalid key or corrupted data$/,
    );
  });

  it('does not open a text sealed under another window width', async () => {
    const before = await readyVault();
    const sealed = before.encrypt('session');
    const width = window.innerWidth;
    setInnerWidth(width + 1);
    try {
      const after = await readyVault();
      expect(() => after.decrypt(sealed)).toThrow(/^Decryption error: Decryption failed - invalid key or corrupted data$/);
    } finally {
      setInnerWidth(width);
    }
    expect((await readyVault()).decrypt(sealed)).toBe('session');
  });

  it('reports short and non-Base64 input with the cause message', async () => {
    const vault = await readyVault();
    expect(() => vault.decrypt(Buffer.alloc(23).toString('base64'))).toThrow(/^Decryption error: bad nonce size$/);
    expect(() => vault.decrypt('')).toThrow(/^Decryption error: bad nonce size$/);

    const notBase64 = 'not*base64!';
    let platformMessage = '';
    try {
      atob(notBase64);
    } catch (error) {
      platformMessage = (error as Error).message;
    }
    expect(platformMessage).not.toBe('');
    expect(() => vault.decrypt(notBase64)).toThrow(`Decryption error: ${platformMessage}`);
  });
});
