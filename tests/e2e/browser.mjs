// Headless Chromium for the browser suites: one browser per suite file, a fresh
// context and page per test, and test pages served by the real core itself
// (written into its speech cache folder, served under /tts-cache/) so that they
// are same-origin with /rpc, /ws and the shared scripts.
import fs from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { screenshotDir } from './desktop_harness.mjs';
import { sleep, startCore } from './harness.mjs';

export const chromiumBinary = process.env.FW_CHROMIUM ?? '/usr/bin/chromium';

const baseArgs = [
  '--no-sandbox',
  '--use-fake-device-for-media-stream',
  '--use-fake-ui-for-media-stream',
  '--autoplay-policy=no-user-gesture-required',
  '--mute-audio',
];

export function launchBrowser({ args = [] } = {}) {
  return chromium.launch({ executablePath: chromiumBinary, headless: true, args: [...baseArgs, ...args] });
}

// A test page that loads the shared scripts; `body` is extra markup.
export function testPage({ scripts = ['/shared/live.js', '/shared/audio.js'], body = '' } = {}) {
  const tags = scripts.map((src) => `<script src="${src}"></script>`).join('\n');
  return `<!doctype html>\n<html><head><meta charset="utf-8">\n${tags}\n</head><body>${body}</body></html>\n`;
}

// Starts one core (with `pages`: name -> html under /tts-cache/) and one browser for a suite.
// Gives { core, browser, open(t, path, options), close() }.
// open() makes a new context and page for the test t and opens target (a path on line 1's
// port, or a whole address); options: initScript (a function run
// before the page's scripts, or a list of functions and [function, argument] pairs), clock
// (install the page clock, paused, first), route (async (page, context) => {} to set routes before the
// page loads), viewport.
export async function startBrowserSuite({ pages = {}, files = {}, coreOptions = {} } = {}) {
  const all = { ...files };
  for (const [name, html] of Object.entries(pages)) all[`data/tts-cache/${name}`] = html;
  const core = await startCore({ files: all, ...coreOptions });
  let browser;
  try {
    browser = await launchBrowser();
  } catch (error) {
    await core.cleanup();
    throw error;
  }

  async function open(t, target, { initScript, clock, route, viewport } = {}) {
    const context = await browser.newContext(viewport ? { viewport } : {});
    t.after(() => context.close());
    const page = await context.newPage();
    const logs = [];
    page.on('console', (message) => logs.push(`${message.type()}: ${message.text()}`));
    page.on('pageerror', (error) => logs.push(`pageerror: ${error.message}`));
    if (route) await route(page, context);
    for (const script of typeof initScript === 'function' ? [initScript] : initScript ?? []) {
      if (Array.isArray(script)) await page.addInitScript(script[0], script[1]);
      else await page.addInitScript(script);
    }
    // Paused: page time moves only when the test runs the clock.
    if (clock) await installPausedClock(page);
    await page.goto(/^https?:/.test(target) ? target : core.url(target));
    return { page, context, logs };
  }

  async function close() {
    await browser.close().catch(() => {});
    await core.cleanup();
  }

  return { core, browser, open, close };
}

// Keeps what the page shows as build/screenshots/{name}.png, for a person to look at; gives the file.
export async function keepScreenshot(page, name, options = {}) {
  fs.mkdirSync(screenshotDir, { recursive: true });
  const file = path.join(screenshotDir, `${name}.png`);
  await page.screenshot({ path: file, ...options });
  return file;
}

// Installs the page clock, paused. The installed clock runs with real time until it is
// paused, so it pauses a little ahead of now; on a loaded machine "now" may have passed
// that mark before the pause arrives, and the pause is then set further ahead.
export async function installPausedClock(page) {
  await page.clock.install({ time: Date.now() });
  for (let ahead = 1000; ; ahead *= 4) {
    try {
      await page.clock.pauseAt(Date.now() + ahead);
      return;
    } catch (error) {
      if (!/to the past/.test(error.message) || ahead >= 64000) throw error;
    }
  }
}

// Polls the page for a truthy value of check(arg) from the test side, so that it works
// while the page clock holds the page's own timers, under a page's own script policy,
// and across a navigation of the page.
export async function untilPage(page, check, arg, { timeout = 10000, what = 'page condition' } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    let value;
    try {
      value = await page.evaluate(check, arg);
    } catch (error) {
      if (!/context was destroyed|navigation/i.test(error.message)) throw error;
    }
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(20);
  }
}
