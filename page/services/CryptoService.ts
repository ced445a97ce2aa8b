import nacl from 'tweetnacl';
import { messageOf } from '../errors';

export interface DeviceFingerprint {
  ua: string;
  lang: string;
  screenW: number;
  screenH: number;
  colorDepth: number;
  pixelDepth: number;
  timezone: string;
  hardwareConcurrency: number;
}

const PBKDF2_SALT = 'quastrel-fonyxa-r4';
const PBKDF2_ITERATIONS = 100000;

/**
 * Seals the stored session under a key derived from facts of the web view,
 * so a copied profile folder does not open on another machine or window setup.
 */
export class CryptoService {
  // In memory only; never logged or written anywhere.
  private key: Uint8Array | null = null;
  readonly NONCE_SIZE = 24;
  private initialized = false;

  async initialize(): Promise<void> {
    if (this.initialized) return;
    try {
      const started = performance.now();
      const fingerprint = this.generateDeviceFingerprint();
      this.key = await this.deriveKeyFromFingerprint(fingerprint);
      this.initialized = true;
      try {
        // Start-up cost of the derivation, readable from the performance timeline.
        performance.measure('vault-key-derivation', { start: started });
      } catch {
        // timing only
      }
    } catch (error) {
      console.error('Failed to initialize crypto service:', error);
      throw new Error('Crypto initialization failed');
    }
  }

  generateDeviceFingerprint(): string {
    // Member order matters: the JSON text is the key material.
    const fingerprint: DeviceFingerprint = {
      ua: navigator.userAgent,
      lang: navigator.language,
      screenW: window.innerWidth,
      screenH: window.innerHeight,
      colorDepth: screen.colorDepth,
      pixelDepth: screen.pixelDepth,
      timezone: Intl.DateTimeFormat().resolvedOptions().timeZone,
      hardwareConcurrency: navigator.hardwareConcurrency || 0,
    };
    return JSON.stringify(fingerprint);
  }

  async deriveKeyFromFingerprint(text: string): Promise<Uint8Array> {
    try {
      const encoder = new TextEncoder();
      const material = await crypto.subtle.importKey('raw', encoder.encode(text), 'PBKDF2', false, ['deriveKey']);
      const derived = await crypto.subtle.deriveKey(
        {
          name: 'PBKDF2',
          salt: encoder.encode(PBKDF2_SALT),
          iterations: PBKDF2_ITERATIONS,
          hash: 'SHA-256',
        },
        material,
        { name: 'AES-GCM', length: 256 },
        true,
        ['encrypt', 'decrypt'],
      );
      return new Uint8Array(await crypto.subtle.exportKey('raw', derived));
    } catch (error) {
      console.error('Key derivation failed:', error);
      throw new Error('Failed to derive encryption key');
    }
  }

  encrypt(text: string): string {
    if (!this.key) throw new Error('Crypto service not initialized');
    const message = new TextEncoder().encode(text);
    const nonce = nacl.randomBytes(this.NONCE_SIZE);
    const box = nacl.secretbox(message, nonce, this.key);
    if (!box) throw new Error('Encryption failed');
    const sealed = new Uint8Array(nonce.length + box.length);
    sealed.set(nonce);
    sealed.set(box, nonce.length);
    return this.toBase64(sealed);
  }

  decrypt(text: string): string {
    if (!this.key) throw new Error('Crypto service not initialized');
    try {
      const bytes = this.fromBase64(text);
      const nonce = bytes.slice(0, this.NONCE_SIZE);
      const box = bytes.slice(this.NONCE_SIZE);
      const opened = nacl.secretbox.open(box, nonce, this.key);
      if (!opened) throw new Error('Decryption failed - invalid key or corrupted data');
      return new TextDecoder().decode(opened);
    } catch (error) {
      throw new Error(`Decryption error: ${messageOf(error)}`);
    }
  }

  toBase64(bytes: Uint8Array): string {
    let binary = '';
    // Chunked so long inputs stay within the argument limit of fromCharCode.
    for (let i = 0; i < bytes.length; i += 0x8000) {
      binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
    }
    return btoa(binary);
  }

  fromBase64(text: string): Uint8Array {
    const binary = atob(text);
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
    return bytes;
  }
}

export const cryptoService = new CryptoService();
