// A DCC plug-in's side of the submission panel, as a test plays it: the analysis and scene description it leaves
// in the data folder's "autopack" folder for the panel to read, and the bridge it polls for the panel's request
// (the port and token it reads from "bridge.json" in the data folder, the token sent as x-vlx-bridge-token).
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function waitFor(what, probe, timeoutMs = 20_000) {
  const until = Date.now() + timeoutMs;
  for (;;) {
    const value = probe();
    if (value) return value;
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

/** The client's data folder on a machine of e2e/lib/harness.js. */
export const dataDirOf = (machine) => join(machine.dirs.data, 'com.velmorafarm.desktop', 'VelmoraDesktop');

export function fakePlugin(machine) {
  const data = dataDirOf(machine);
  const autopack = join(data, 'autopack');
  const requestFile = (sid) => join(autopack, `${sid}_confirm_request.json`);

  // The discovery file of the client running now; the bridge writes it a moment after the page is served.
  const bridge = () =>
    waitFor('bridge.json', () => {
      try {
        const { port, token } = JSON.parse(readFileSync(join(data, 'bridge.json'), 'utf8'));
        return port && token ? { port, token } : undefined;
      } catch {
        return undefined;
      }
    });

  return {
    autopack,
    requestFile,

    /** Leaves the analysis (`findings`) and, when given, the scene description of submission `sid`. */
    analyse(sid, { findings, scene }) {
      mkdirSync(autopack, { recursive: true, mode: 0o700 });
      writeFileSync(join(autopack, `${sid}_analyze.json`), JSON.stringify({ findings }));
      if (scene !== undefined) writeFileSync(join(autopack, `${sid}_scene_info.json`), JSON.stringify(scene));
    },

    /** One poll of the pending-actions route: {status, body (the parsed JSON, or null without one)}. */
    async poll(sid) {
      const { port, token } = await bridge();
      const res = await fetch(`http://127.0.0.1:${port}/jobs/${encodeURIComponent(sid)}/pending-actions`, {
        headers: { 'x-vlx-bridge-token': token },
      });
      const text = await res.text();
      return { status: res.status, body: text === '' ? null : JSON.parse(text) };
    },

    /** Waits until the panel's request for `sid` is there, then collects it as the plug-in does. */
    async collect(sid) {
      await waitFor(`the request of ${sid}`, () => existsSync(requestFile(sid)), 10_000);
      return this.poll(sid);
    },
  };
}
