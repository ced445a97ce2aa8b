// The page frame in the real engine: terms gate, navigation, the two layouts
// around the 640 px threshold, and the stylesheet's cascade results.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchApp, By, until } from './harness.mjs';
import { NO_PRIVATE_NETWORK, dropDefaultRoutes, networkManagerAnswers } from './netns.mjs';
import { Key } from 'selenium-webdriver';
import { waitForRedText, visibleWindows } from '../tools/x11.mjs';

// The engine's online flag comes from GIO's network monitor: without NetworkManager GIO picks the
// netlink one, which follows this namespace's routes. Forcing netlink (GIO_USE_NETWORK_MONITOR) hung
// the engine's network process at start in about 1 launch of 8, in GLib's type lock against a worker
// thread's D-Bus connect, so the cases that need it skip where NetworkManager answers instead.
const ROUTES_UNSEEN = NO_PRIVATE_NETWORK ?? networkManagerAnswers();
const TERMS_KEY = 'lumeno_eula_accepted_v1';
const PRIMARY_500 = 'rgb(14, 165, 233)';

let app;

before(async () => {
  app = await launchApp();
});

after(async () => {
  await app?.quit();
});

const modalShown = async () => (await app.driver.findElements(By.css('[data-terms-modal]'))).length > 0;

async function acceptTerms() {
  await app.waitFor('[data-terms-modal]');
  await app.clickText('ACCEPT & CONTINUE');
  await app.driver.wait(async () => !(await modalShown()), 5000, 'the terms modal stayed');
}

async function currentNav() {
  return app.run(() =>
    [...document.querySelectorAll('header a')].map((a) => [a.textContent.trim(), a.getAttribute('aria-current'), a.className]),
  );
}

/** An iframe of the given CSS width on this page, showing the page again, ready once its frame has mounted. */
async function probeFrame(width) {
  await app.runAsync(async (w) => {
    const id = `probe-${w}`;
    document.getElementById(id)?.remove();
    const frame = document.createElement('iframe');
    frame.id = id;
    frame.src = '/';
    frame.style.cssText = `position:absolute;left:0;top:0;width:${w}px;height:700px;border:0;z-index:1000;background:#fff`;
    document.body.appendChild(frame);
    await new Promise((resolve) => frame.addEventListener('load', resolve, { once: true }));
    for (let i = 0; i < 200 && !frame.contentDocument.querySelector('[data-bottom-nav]'); i++) {
      await new Promise((r) => requestAnimationFrame(r));
    }
  }, width);
}

function removeProbes() {
  return app.run(() => document.querySelectorAll('iframe[id^="probe-"]').forEach((f) => f.remove()));
}

/** Adds sample elements to a probe frame and reads their computed styles. */
function probeStyles(width) {
  return app.run((w) => {
    const doc = document.getElementById(`probe-${w}`).contentDocument;
    const box = doc.createElement('div');
    box.innerHTML = `
      <button class="btn-primary" data-k="primary">a</button>
      <button class="btn-primary text-xs" data-k="primaryXs">a</button>
      <button class="btn-primary" disabled data-k="primaryDisabled">a</button>
      <div class="card" data-k="card"><p>a</p><p data-k="cardChild">b</p></div>
      <button class="btn-danger" data-k="danger">a</button>
      <button class="btn-danger font-bold py-3 transition-colors" data-k="dangerMixed">a</button>
      <button class="btn-danger" disabled data-k="dangerDisabled">a</button>
      <div class="card bg-white" data-k="cardWhite"></div>
      <div class="card bg-slate-50" data-k="cardUtility"></div>
      <div class="card dark:bg-slate-900" data-k="cardDarkUtility"></div>
      <input class="input-base text-red-800" data-k="inputRed">
      <span class="badge-warning" data-k="badgeWarning">a</span>`;
    doc.body.appendChild(box);
    const out = {};
    for (const el of box.querySelectorAll('[data-k]')) {
      const cs = doc.defaultView.getComputedStyle(el);
      out[el.dataset.k] = {
        paddingLeft: cs.paddingLeft,
        paddingTop: cs.paddingTop,
        marginTop: cs.marginTop,
        fontSize: cs.fontSize,
        fontWeight: cs.fontWeight,
        transitionProperty: cs.transitionProperty,
        transitionDuration: cs.transitionDuration,
        opacity: cs.opacity,
        cursor: cs.cursor,
        backgroundColor: cs.backgroundColor,
        color: cs.color,
        borderRadius: cs.borderTopLeftRadius,
      };
    }
    box.remove();
    return out;
  }, width);
}

/** A screenshot once every transition, also inside the probe frames, has run out. */
async function shot(name) {
  const running = () =>
    app.run(() =>
      [document, ...[...document.querySelectorAll('iframe')].map((f) => f.contentDocument)].reduce(
        (n, doc) => n + (doc ? doc.getAnimations().length : 0),
        0,
      ),
    );
  await app.driver.wait(async () => (await running()) === 0, 10000).catch(() => {});
  return app.screenshot(name);
}

test('first start: the terms modal over the Search screen; accepting lasts across a restart', async () => {
  await app.waitFor('[data-terms-modal]');
  const nav = await currentNav();
  assert.deepEqual(
    nav.map(([label, current]) => [label, current]),
    [
      ['Search', 'page'],
      ['History', null],
      ['People', null],
      ['Settings', null],
    ],
  );
  assert.equal(await app.computedStyle('[data-terms-modal]', 'z-index'), '100');
  assert.equal(await app.computedStyle('[data-terms-modal]', 'position'), 'fixed');
  const text = await app.pageText();
  for (const part of [
    'End User License Agreement',
    'Last Updated: ',
    'IMPORTANT: READ CAREFULLY',
    '1. Purpose & Scope',
    '4. No Warranty',
  ]) {
    assert.ok(text.includes(part), `terms text lacks ${part}`);
  }
  await shot('frame-terms-light');

  await acceptTerms();
  assert.equal(await app.run(`return localStorage.getItem('${TERMS_KEY}')`), 'true');

  await app.restart();
  await app.waitFor('header a[aria-current="page"]');
  assert.equal(await modalShown(), false);
});

test('navigating between the four screens', async () => {
  const url = await app.driver.getCurrentUrl();
  for (const label of ['History', 'People', 'Settings', 'Search']) {
    await app.driver.findElement(By.xpath(`//header//a[normalize-space(.)='${label}']`)).click();
    await app.driver.wait(
      async () => {
        const nav = await currentNav();
        return nav.find(([, current]) => current === 'page')?.[0] === label;
      },
      5000,
      `${label} did not become the current screen`,
    );
    const nav = await currentNav();
    for (const [name, , cls] of nav) {
      assert.equal(cls.split(' ').includes('btn-primary'), name === label, `${name} classes: ${cls}`);
      assert.equal(cls.split(' ').includes('btn-secondary'), name !== label);
    }
  }
  // The memory history never touches the document's address.
  assert.equal(await app.driver.getCurrentUrl(), url);

  // The top bar stays at the top of the window while the page scrolls; nothing scrolls sideways.
  const scrolled = await app.run(() => {
    const filler = document.createElement('div');
    filler.style.cssText = 'height:3000px;width:5000px';
    document.querySelector('main').appendChild(filler);
    window.scrollTo(400, 600);
    const at = { x: window.scrollX, y: window.scrollY, header: document.querySelector('header').getBoundingClientRect().top };
    filler.remove();
    window.scrollTo(0, 0);
    return at;
  });
  assert.deepEqual(scrolled, { x: 0, y: 600, header: 0 });
});

test('below 640 px the tab bar, from 640 px the top bar and the footer', async () => {
  for (const width of [639, 640]) {
    await probeFrame(width);
    const shown = await app.run((w) => {
      const doc = document.getElementById(`probe-${w}`).contentDocument;
      const display = (sel) => doc.defaultView.getComputedStyle(doc.querySelector(sel)).display;
      return { header: display('header'), tabs: display('[data-bottom-nav]'), footer: display('footer') };
    }, width);
    const wide = width >= 640;
    assert.equal(shown.header !== 'none', wide, `${width}: header ${shown.header}`);
    assert.equal(shown.footer !== 'none', wide, `${width}: footer ${shown.footer}`);
    assert.equal(shown.tabs !== 'none', !wide, `${width}: tab bar ${shown.tabs}`);
    await shot(`frame-${width}-light`);
    await removeProbes();
  }
});

test('cascade of the component classes at 639 and 640 px', async () => {
  const cases = [
    // [element, property, at 639, at 640]
    ['primary', 'paddingLeft', '16px', '20px'],
    ['primary', 'paddingTop', '0px', '0px'],
    ['primaryXs', 'fontSize', '12px', '12px'],
    ['primaryDisabled', 'backgroundColor', PRIMARY_500, PRIMARY_500],
    ['primaryDisabled', 'opacity', '1', '1'],
    ['card', 'paddingLeft', '16px', '20px'],
    ['cardChild', 'marginTop', '16px', '20px'],
    ['danger', 'paddingLeft', '16px', '16px'],
    ['dangerMixed', 'fontWeight', '600', '600'],
    ['dangerMixed', 'paddingTop', '8px', '8px'],
    ['dangerMixed', 'paddingLeft', '16px', '16px'],
    ['dangerMixed', 'transitionProperty', 'all', 'all'],
    ['dangerMixed', 'transitionDuration', '0.2s', '0.2s'],
    ['dangerDisabled', 'opacity', '0.5', '0.5'],
    ['dangerDisabled', 'cursor', 'not-allowed', 'not-allowed'],
    ['cardUtility', 'backgroundColor', 'rgb(248, 250, 252)', 'rgb(248, 250, 252)'],
    ['inputRed', 'color', 'rgb(153, 27, 27)', 'rgb(153, 27, 27)'],
    ['badgeWarning', 'borderRadius', '9999px', '9999px'],
    ['badgeWarning', 'paddingLeft', '12px', '12px'],
    ['badgeWarning', 'paddingTop', '6px', '6px'],
    ['badgeWarning', 'fontSize', '12px', '12px'],
  ];
  const seen = {};
  for (const width of [639, 640]) {
    await probeFrame(width);
    seen[width] = await probeStyles(width);
  }
  await removeProbes();
  const wrong = cases
    .filter(([k, p, a, b]) => seen[639][k][p] !== a || seen[640][k][p] !== b)
    .map(([k, p, a, b]) => `${k}.${p}: want ${a}/${b}, got ${seen[639][k][p]}/${seen[640][k][p]}`);
  assert.deepEqual(wrong, []);

  // Dark: the component's dark rule beats a plain utility, a dark: utility beats both.
  await app.run(() => localStorage.setItem('CapacitorStorage.theme', 'dark'));
  await probeFrame(641);
  await app.driver.wait(
    () => app.run(() => document.getElementById('probe-641').contentDocument.documentElement.classList.contains('dark')),
    5000,
  );
  const dark = await probeStyles(641);
  await app.run(() => localStorage.removeItem('CapacitorStorage.theme'));
  await removeProbes();
  assert.deepEqual(
    [dark.cardWhite.backgroundColor, dark.cardDarkUtility.backgroundColor, dark.dangerMixed.fontWeight],
    ['rgb(30, 41, 59)', 'rgb(15, 23, 42)', '600'],
  );

  // The header links take the short transition over the button's own.
  const link = await app.waitFor('header a');
  assert.equal(await app.computedStyle(link, 'transition-duration'), '0.1s');
  assert.equal(await app.computedStyle(link, 'transition-property'), 'all');
});

test('body colours in light and dark', async () => {
  const colours = async () =>
    app.run(() => {
      const cs = getComputedStyle(document.body);
      return [cs.backgroundColor, cs.color];
    });
  const expectColours = async (want) => {
    // The theme fades over 0.15 s; wait for the end of the fade.
    let got;
    await app.driver
      .wait(async () => {
        got = await colours();
        return got[0] === want[0] && got[1] === want[1];
      }, 5000)
      .catch(() => {});
    assert.deepEqual(got, want);
  };
  await expectColours(['rgb(255, 255, 255)', 'rgb(15, 23, 42)']);
  await app.run(() => document.documentElement.classList.add('dark'));
  await expectColours(['rgb(2, 6, 23)', 'rgb(248, 250, 252)']);
  await shot('frame-dark');
  // The frame's own start-up applies the stored theme, so store it rather than set the class.
  await app.run(() => localStorage.setItem('CapacitorStorage.theme', 'dark'));
  await probeFrame(639);
  const activeTab = () =>
    app.run(() => {
      const doc = document.getElementById('probe-639').contentDocument;
      return doc.defaultView.getComputedStyle(doc.querySelector('[data-bottom-nav] a[aria-current="page"]')).backgroundColor;
    });
  await app.driver.wait(async () => (await activeTab()) === 'rgb(51, 65, 85)', 5000).catch(() => {});
  assert.equal(await activeTab(), 'rgb(51, 65, 85)');
  await shot('frame-narrow-dark');
  await app.run(() => localStorage.removeItem('CapacitorStorage.theme'));
  await removeProbes();
  await app.run(() => document.documentElement.classList.remove('dark'));
  await expectColours(['rgb(255, 255, 255)', 'rgb(15, 23, 42)']);
});

test('the focus ring shows for keyboard focus only', async () => {
  // The links transition every property, the ring too: read it once it has settled.
  const ringOf = async (el, want) => {
    let got;
    await app.driver
      .wait(async () => {
        got = await app.computedStyle(el, 'box-shadow');
        return want(got);
      }, 5000)
      .catch(() => {});
    return got;
  };
  const ring = (gap) => (shadow) => shadow === `${gap} 0px 0px 0px 2px, ${PRIMARY_500} 0px 0px 0px 4px`;

  const links = await app.driver.findElements(By.css('header a'));
  await links[1].click();
  await app.driver.wait(until.elementLocated(By.css('header a[aria-current="page"][href="/history"]')), 5000);
  const clicked = await app.driver.findElement(By.css('header a[href="/history"]'));
  assert.equal(await ringOf(clicked, (s) => s === 'none'), 'none');

  await app.run(() => document.querySelector('header a[href="/history"]').focus({ focusVisible: false }));
  await app.driver.actions().sendKeys(Key.TAB).perform();
  const focused = await app.driver.switchTo().activeElement();
  assert.equal(await app.run((el) => el.getAttribute('href'), focused), '/people');
  const light = ring('rgb(255, 255, 255)');
  assert.ok(light(await ringOf(focused, light)));

  await app.run(() => document.documentElement.classList.add('dark'));
  const dark = ring('rgb(15, 23, 42)');
  const darkShadow = await ringOf(focused, dark);
  await app.run(() => document.documentElement.classList.remove('dark'));
  assert.ok(dark(darkShadow), darkShadow);
});

const OFFLINE_TEXT = '🌐 No internet connection. Some features are limited.';
const offlineBanner = async () => (await app.driver.findElements(By.css('[data-offline-banner]'))).length > 0;

/** Marks the document, clicks Retry and waits until another document has loaded. */
async function retryReloads() {
  await app.run(() => {
    window.__beforeRetry = true;
  });
  await app.clickText('Retry');
  const reloaded = async () => {
    try {
      return (await app.run(() => window.__beforeRetry)) !== true;
    } catch {
      return false; // between the two documents
    }
  };
  await app.driver.wait(reloaded, 10000, 'Retry did not reload the page');
}

test('the offline banner follows the connectivity events, and Retry reloads onto the Search screen', async () => {
  await app.run(() => window.dispatchEvent(new Event('offline')));
  await app.waitForText(OFFLINE_TEXT);
  await app.run(() => window.dispatchEvent(new Event('online')));
  await app.driver.wait(async () => !(await offlineBanner()), 5000, 'the banner stayed after "online"');

  await app.driver.findElement(By.css('header a[href="/people"]')).click();
  await app.waitFor('header a[href="/people"][aria-current="page"]');
  await app.run(() => window.dispatchEvent(new Event('offline')));
  await retryReloads();
  await app.waitFor('header a[href="/search"][aria-current="page"]');
  // After the reload the banner follows the engine's own online flag again.
  const online = await app.run(() => navigator.onLine);
  assert.equal(await offlineBanner(), !online);
});

test(
  'without a default route the engine goes offline and the banner shows, a Retry then starts offline, and the route back clears it',
  { skip: ROUTES_UNSEEN ?? false },
  async () => {
    const onLine = () => app.run(() => navigator.onLine);
    assert.equal(await onLine(), true, 'the namespace has a default route, so the engine starts online');
    assert.equal(await offlineBanner(), false);
    await app.driver.findElement(By.css('header a[href="/people"]')).click();
    await app.waitFor('header a[href="/people"][aria-current="page"]');
    const putBack = dropDefaultRoutes();
    try {
      await app.waitForText(OFFLINE_TEXT);
      assert.equal(await onLine(), false);
      await retryReloads();
      await app.waitFor('header a[href="/search"][aria-current="page"]');
      // No event comes after the reload: the new document takes the engine's flag as it starts.
      await app.waitFor('[data-offline-banner]');
      assert.equal(await onLine(), false);
    } finally {
      putBack();
    }
    await app.driver.wait(async () => !(await offlineBanner()), 15000, 'the banner stayed after the route came back');
    assert.equal(await onLine(), true);
  },
);

test('declining shows "Access Denied" in red, kept on screen after the real close request, and asks again on the next start', async () => {
  await app.run(`localStorage.removeItem('${TERMS_KEY}')`);
  await app.reload();
  await app.waitFor('[data-terms-modal]');
  await app.clickText('DECLINE');
  await app.waitForText('Access Denied');
  // The engine marks the window closed once it has taken the page's request; a later turn of the
  // page's loop comes after the request has reached the shell.
  await app.runAsync(() => new Promise((r) => setTimeout(r, 100)));
  const page = await app.run(() => ({
    text: document.body.innerText.trim(),
    colour: getComputedStyle(document.body.firstElementChild).color,
    closeRequested: window.closed,
    app: document.querySelector('header, [data-bottom-nav]') !== null,
  }));
  assert.deepEqual(page, {
    text: 'Access Denied\nYou must accept the EULA to use Kestrova Lumeno.',
    colour: 'rgb(255, 85, 85)',
    closeRequested: true,
    app: false,
  });
  // What the window shows, not what the document holds: the view is still there and draws the text.
  const red = await waitForRedText(() => shot('frame-declined'));
  assert.ok(red.count >= 100, `no red text kept in the window (${red.count} red pixels)`);
  assert.ok(Math.abs((red.box.left + red.box.right) / 2 - 700) < 40 && red.box.top >= 40, JSON.stringify(red.box));
  assert.equal((await visibleWindows(app.browserPid)).length, 1, 'the window stays');

  // The window closes as a user closes it: the program ends by itself. The key was not written.
  await app.restart();
  await app.waitFor('[data-terms-modal]');
  assert.equal(await app.run(() => localStorage.getItem('lumeno_eula_accepted_v1')), null);
});
