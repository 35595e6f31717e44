// What every browser test needs: the service double on its fixed port, the real client in the browser shell
// with a data folder and keyring of its own, and Debian's Chromium driven by Playwright, watched for policy
// violations and console errors, checked with axe and photographed.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

import AxeBuilder from '@axe-core/playwright';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
export const root = resolve(here, '..', '..');
export const exe = process.env.VLX_E2E_EXE ?? join(root, 'build', 'release', 'vlx-desktop-e2e');
export const screensDir = process.env.VLX_E2E_SCREENS ?? join(root, 'build', 'e2e-screens');
export const FARM_PORT = 18480;
export const FARM = `http://127.0.0.1:${FARM_PORT}`;
export const VIEWPORT = { width: 1280, height: 820 };

export const users = {
  v2: { email: 'artist@example.com', password: 'render-farm-test', name: 'artist' },
  legacy: { email: 'classic@example.com', password: 'classic-pass', name: 'classic' },
  locked: { email: 'locked@example.com', password: 'locked-pass' },
};

/** A render job as the service double's render rows hold it, submitted today; `extra` overrides any field. */
export const renderJob = (id, status, extra = {}) => ({
  id,
  scene_name: `scene_${id}.max`,
  scene_source: 'project',
  job_status: status,
  render_software_display: '3ds Max 2024',
  engine_version_display: 'V-Ray 6',
  FrameRangeStart: '1',
  FrameRangeEnd: '250',
  job_priority: 20,
  created_at: new Date().toISOString(),
  ...extra,
});

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function waitFor(what, probe, timeoutMs = 20_000) {
  const until = Date.now() + timeoutMs;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

function stopGroup(child, timeoutMs = 5000) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  const ended = once(child, 'exit');
  try {
    process.kill(-child.pid, 'SIGTERM');
  } catch {
    return Promise.resolve();
  }
  const timer = setTimeout(() => {
    try {
      process.kill(-child.pid, 'SIGKILL');
    } catch {
      // already gone
    }
  }, timeoutMs);
  return ended.then(() => clearTimeout(timer));
}

/** The service double, seeded with the accounts above. */
export async function startFarm() {
  const data = mkdtempSync(join(tmpdir(), 'vlx-e2e-farm-'));
  const child = spawn('python3', ['-B', join(root, 'tools/fakefarm/fakefarm.py'), '--port', String(FARM_PORT), '--data', data, '--seed', join(root, 'e2e/seed.json')], {
    stdio: ['ignore', 'pipe', 'inherit'],
    detached: true,
  });
  let out = '';
  child.stdout.on('data', (chunk) => (out += chunk));
  await waitFor('the service double', () => out.includes(`127.0.0.1:${FARM_PORT}`) || child.exitCode !== null);
  if (child.exitCode !== null) throw new Error(`the service double ended (${child.exitCode}); is port ${FARM_PORT} taken?`);
  const control = async (path, body) => {
    const res = await fetch(`${FARM}/__control/${path}`, {
      method: body === undefined ? 'GET' : 'POST',
      headers: { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    if (!res.ok) throw new Error(`control ${path}: HTTP ${res.status}`);
    return res.json();
  };
  return {
    control,
    reset: () => control('reset', {}),
    async stop() {
      await stopGroup(child);
      rmSync(data, { recursive: true, force: true });
    },
  };
}

/**
 * A computer of its own: home, XDG folders and a login keyring that outlive one run of the client, and what its DCC
 * scan sees: `dcc.root`, the file-system root the scan looks under (empty: no 3D app installed), and `dcc.proc`, a
 * folder laid out as /proc whose <pid>/comm entries are the running processes (empty: nothing runs). See dcc.js.
 */
export function makeMachine() {
  const home = mkdtempSync(join(tmpdir(), 'vlx-e2e-home-'));
  const dirs = { run: join(home, 'run'), data: join(home, 'data'), state: join(home, 'state'), config: join(home, 'config'), cache: join(home, 'cache') };
  const dcc = { root: join(home, 'dcc-root'), proc: join(home, 'dcc-proc') };
  for (const d of [...Object.values(dirs), ...Object.values(dcc)]) mkdirSync(d, { recursive: true, mode: 0o700 });
  return { home, dirs, dcc, remove: () => rmSync(home, { recursive: true, force: true }) };
}

// The login keyring needs a non-empty unlock password; the daemon takes its bus name a moment after --unlock.
const KEYRING_THEN_CLIENT = `
printf '%s' vlx-test-unlock | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 1
i=0
while [ $i -lt 200 ]; do
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \\
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true' && break
  i=$((i+1)); sleep 0.05
done
exec "$0"
`;

/**
 * Starts the client on `machine` in the browser shell; resolves once it serves, with the page address. `program`
 * runs another copy of the client (a test that lets it replace its own program file must not touch the build's).
 */
export async function startClient(machine, { program = exe } = {}) {
  const info = join(machine.dirs.data, 'com.velmorafarm.desktop', 'VelmoraDesktop', 'shell.json');
  // The last run's file must not be read for this one's: a file's time cannot tell them apart within a second.
  rmSync(info, { force: true });
  const started = Date.now();
  const env = {
    HOME: machine.home,
    PATH: '/usr/bin:/bin',
    XDG_RUNTIME_DIR: machine.dirs.run,
    XDG_DATA_HOME: machine.dirs.data,
    XDG_STATE_HOME: machine.dirs.state,
    XDG_CONFIG_HOME: machine.dirs.config,
    XDG_CACHE_HOME: machine.dirs.cache,
    VLX_SHELL: 'browser',
    NO_COLOR: '1',
    // The DCC scan never looks at what this machine has installed or runs.
    VLX_E2E_FS_ROOT: machine.dcc.root,
    VLX_E2E_PROC: machine.dcc.proc,
  };
  const child = spawn('dbus-run-session', ['--', 'sh', '-c', KEYRING_THEN_CLIENT, program], { env, detached: true, stdio: ['ignore', 'ignore', 'pipe'] });
  // The client's own exit status (dbus-run-session ends with it).
  const exited = once(child, 'exit').then(([code, signal]) => (signal ? signal : code));
  let stderr = '';
  child.stderr.on('data', (chunk) => (stderr += chunk));
  const url = await waitFor('the client to serve', () => {
    if (child.exitCode !== null) throw new Error(`the client ended early:\n${stderr}`);
    if (!existsSync(info) || statSync(info).mtimeMs < started - 1000) return undefined;
    try {
      return JSON.parse(readFileSync(info, 'utf8')).url;
    } catch {
      return undefined;
    }
  });
  // `pid` leads the client's process group: a test may end the whole group with a signal of its own choice.
  return { url, origin: new URL(url).origin, pid: child.pid, stop: () => stopGroup(child), stderr: () => stderr, exited };
}

const BROWSER_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// A command the back end refuses comes back as HTTP 400 by design of the page wire: Chromium logs that like any
// failed load, and it is no fault of the page.
const pageWireRefusal = (msg) => msg.type() === 'error' && /status of 400/.test(msg.text()) && /\/ipc\//.test(msg.location()?.url ?? '');

/** Chromium with a new empty profile, showing `url`; collects what must fail a test. */
export async function openBrowser(url, viewport = VIEWPORT) {
  const profile = mkdtempSync(join(tmpdir(), 'vlx-e2e-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: BROWSER_ARGS,
    viewport,
  });
  const problems = [];
  await context.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      console.error(`CSP violation: ${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  const page = context.pages()[0] ?? (await context.newPage());
  page.on('console', (msg) => {
    if (msg.type() === 'error' && !pageWireRefusal(msg)) problems.push(`console error: ${msg.text()}`);
  });
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  await page.goto(url);
  return {
    page,
    problems,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

/** Fails on any serious or critical accessibility violation of what the page shows now. */
export async function checkAccessibility(page, label) {
  const result = await new AxeBuilder({ page }).analyze();
  const bad = result.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical');
  if (bad.length > 0) {
    const lines = bad.map((v) => `${v.impact} ${v.id}: ${v.help} — ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
    throw new Error(`accessibility (${label}):\n${lines.join('\n')}`);
  }
}

/** Saves a picture of the page as a test artefact and checks the screen with axe. */
export async function screen(page, name) {
  mkdirSync(screensDir, { recursive: true });
  await page.evaluate(() => document.fonts.ready);
  await page.screenshot({ path: join(screensDir, `${name}.png`) });
  await checkAccessibility(page, name);
}
