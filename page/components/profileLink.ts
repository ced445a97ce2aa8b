import { WEB_CLIENT_URL } from '../config';

// The network's mark for a handle that no longer verifies; it names nobody, so the link takes the DID,
// which the web client opens as well.
const INVALID_HANDLE = 'handle.invalid';

/** The account's page on the web client. Handles and DIDs go in as they are: neither needs escaping. */
export function profileUrl(handle: string, did: string): string {
  return `${WEB_CLIENT_URL}/profile/${handle === INVALID_HANDLE ? did : handle}`;
}
