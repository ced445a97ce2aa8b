// The private network namespace make test runs the suite in, where it can make one: cases that
// open a server beyond loopback or take the default route away may run only there, never on the
// machine's own network.
import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';

const ip = (...args) => execFileSync('ip', args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });

/**
 * null where every interface is loopback or a dummy one, so nothing leads off this namespace;
 * else why the cases that need it skip.
 */
export const NO_PRIVATE_NETWORK = (() => {
  const untouched = "this machine's own network stays untouched";
  let links;
  try {
    links = JSON.parse(ip('-json', '-details', 'link', 'show'));
  } catch (error) {
    return `cannot list the network interfaces (${String(error.stderr || error.message).trim()}): ${untouched}`;
  }
  const outward = links.filter((l) => l.link_type !== 'loopback' && l.linkinfo?.info_kind !== 'dummy').map((l) => l.ifname);
  if (outward.length === 0) return null;
  return `not in a private network namespace (this one has ${outward.join(', ')}; make test makes one with unshare -n where it may): ${untouched}`;
})();

/** Takes the namespace's default routes away; returns the function that puts them back. */
export function dropDefaultRoutes() {
  if (NO_PRIVATE_NETWORK) throw new Error(NO_PRIVATE_NETWORK);
  const routes = ['-4', '-6'].flatMap((family) =>
    ip(family, 'route', 'show', 'default')
      .split('\n')
      .filter((line) => line.trim())
      .map((line) => [family, ...line.trim().split(/\s+/)]),
  );
  if (routes.length === 0) throw new Error('the namespace has no default route to take away');
  for (const [family] of routes) ip(family, 'route', 'del', 'default');
  return () => {
    for (const [family, ...route] of routes) ip(family, 'route', 'replace', ...route);
  };
}

/**
 * null where no NetworkManager is on the system bus, so the engine's online flag follows this
 * namespace's routes; else why the cases that take the routes away skip.
 */
export function networkManagerAnswers() {
  const bus = process.env.DBUS_SYSTEM_BUS_ADDRESS?.match(/^unix:path=([^,;]+)/)?.[1] ?? '/run/dbus/system_bus_socket';
  if (!existsSync(bus)) return null;
  const elsewhere = "the engine's online flag follows the machine's network, not this namespace";
  try {
    const out = execFileSync(
      'gdbus',
      [
        'call',
        '--system',
        '--dest',
        'org.freedesktop.DBus',
        '--object-path',
        '/org/freedesktop/DBus',
        '--method',
        'org.freedesktop.DBus.NameHasOwner',
        'org.freedesktop.NetworkManager',
      ],
      { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'], timeout: 5000 },
    );
    return out.includes('true') ? `NetworkManager is on the system bus: ${elsewhere}` : null;
  } catch (error) {
    return `cannot ask the system bus for NetworkManager (${String(error.stderr || error.message).trim()}): ${elsewhere}`;
  }
}
