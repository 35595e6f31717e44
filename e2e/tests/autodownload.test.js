// Auto-download through the real client against the service double: a ticked job's outputs arrive once in their
// own folder under the download root whatever the realtime stream brings (progress, repeats, late and reordered
// updates, an explicit sync request, a dropped stream), the selected-key download sees them as already here, the
// reveal stays inside the root, and a download killed half-way is finished by the next launch without fetching
// its done files again. The double's counts are the witnesses: folder lookups per job and the storage GET log.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, symlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { makeMachine, startClient, startFarm, users } from '../lib/harness.js';
import { legacySignIn, withClient } from '../lib/session.js';
import { openWire } from '../lib/wire.js';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function waitUntil(what, probe, timeoutMs = 30_000) {
  const until = Date.now() + timeoutMs;
  let last;
  for (;;) {
    last = await probe();
    if (last) return last;
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

const SPACE = 'users/42/';

async function putObject(farm, key, bytes) {
  await farm.control('s3/object', { key, data: bytes.toString('base64') });
}

/** GET requests per key in the double's storage log (HEADs and signature refusals are not fetches). */
async function fetchesByKey(farm) {
  const log = await farm.control('s3/gets');
  const counts = {};
  for (const r of log.requests) if (r.method === 'GET') counts[r.key] = (counts[r.key] ?? 0) + 1;
  return counts;
}

const lookupsOf = async (farm, job) => (await farm.control('render/output-lookups'))[String(job)] ?? 0;

const sameBytes = (path, bytes) => existsSync(path) && readFileSync(path).equals(bytes);

/**
 * The open hub streams of the signed-in user; resolves once there is one whose number is above `after`. A client
 * that asked for its hub token before the sign-in polls the job feed for half a minute before it asks again.
 */
async function streamAfter(farm, after = 0) {
  return waitUntil('the client on the realtime hub', async () => {
    const { streams } = await farm.control('realtime/streams');
    return streams.find((s) => s.number > after);
  }, 60_000);
}

/** Rows of the client's download ledger, read from its database file as the next launch will read them. */
function ledgerStates(machine, engineId) {
  const db = join(machine.dirs.data, 'com.velmorafarm.desktop', 'VelmoraDesktop', 'resume.sqlite3');
  const script = `
import json, sqlite3, sys
con = sqlite3.connect('file:' + sys.argv[1] + '?mode=ro', uri=True, timeout=5)
rows = con.execute('SELECT key, state FROM download_files WHERE job_id = ?', (sys.argv[2],)).fetchall()
print(json.dumps(dict(rows)))
`;
  return JSON.parse(execFileSync('python3', ['-c', script, db, engineId], { encoding: 'utf8' }));
}

describe('auto-download', () => {
  let farm;
  before(async () => (farm = await startFarm()));
  after(() => farm?.stop());

  it('brings a ticked job once into its own folder, whatever the stream brings', async () => {
    await farm.reset();
    const JOB = 4512;
    const out = `${SPACE}VelmoraOutput/Renders/`;
    await farm.control('render-jobs', {
      recent: [{ id: JOB, scene_name: 'C:\\Proj\\Hero Shot final.max', job_status: 'InRendering', renderoutput_folder_name: 'Renders' }],
    });
    // Output appears while the job renders, at its end, and once more after it (a late sync request).
    const files = {
      'beauty.0001.exr': randomBytes(300_000),
      'passes/z.0001.exr': randomBytes(40_000),
      'beauty.0002.exr': randomBytes(120_000),
      'passes/z.0002.exr': randomBytes(1),
      'final.mp4': randomBytes(700_000),
      'late/readme.txt': Buffer.from('written after the job ended\n'),
    };
    await putObject(farm, out + 'beauty.0001.exr', files['beauty.0001.exr']);
    await putObject(farm, out + 'passes/z.0001.exr', files['passes/z.0001.exr']);

    const machine = makeMachine();
    const root = join(machine.home, 'Renders out');
    const jobDir = join(root, `${JOB}_Hero Shot final`);
    try {
      await withClient(machine, async (page, client) => {
        await legacySignIn(page, users.v2, { remember: true });
        await page.waitForURL('**/jobs');
        const wire = openWire(client);
        try {
          for (const [name, args] of [
            ['auto_download_config_set', { enabled: true, destFolder: root }],
            ['auto_download_mode_set', { mode: 'ticked' }],
            ['auto_download_job_set', { backendJobId: JOB, optedIn: true }],
          ]) {
            assert.deepEqual(await wire.call(name, args), { ok: true, value: null }, name);
          }
          const first = await streamAfter(farm);
          const publish = (data, extra = {}) => farm.control('realtime/publish', { data: { job_id: JOB, ...data }, ...extra });

          // A progress event every second for 50 seconds: the job is listed at most once every 20 seconds.
          let progressSeq = 0;
          for (let i = 0; i < 50; i++) {
            if (i === 25) {
              await putObject(farm, out + 'beauty.0002.exr', files['beauty.0002.exr']);
              await putObject(farm, out + 'passes/z.0002.exr', files['passes/z.0002.exr']);
            }
            ({ seq: progressSeq } = await publish({ status: 'rendering', percent: i * 2 }));
            await sleep(1000);
          }
          const progressLookups = await lookupsOf(farm, JOB);
          assert.ok(progressLookups >= 1 && progressLookups <= 3, `the progress events looked the job up ${progressLookups} times`);

          // The end: the terminal event lists at once and brings everything, byte-exact, into "{job}_{scene}".
          await putObject(farm, out + 'final.mp4', files['final.mp4']);
          const { seq: doneSeq } = await publish({ status: 'JobCompleted', percent: 100 });
          const present = ['beauty.0001.exr', 'passes/z.0001.exr', 'beauty.0002.exr', 'passes/z.0002.exr', 'final.mp4'];
          await waitUntil('the outputs in the job folder', () => present.every((f) => sameBytes(join(jobDir, f), files[f])));
          await waitUntil('the auto-download history row', async () => {
            const { value } = await wire.call('transfers_list', {});
            return value.find((r) => r.kind === 'autodl' && r.engineId === `autodl-${JOB}` && r.label === 'Hero Shot final' && r.dest === jobDir);
          });

          // Repeats and late arrivals: the same terminal update again and a progress update older than it
          // change nothing; a newer terminal update, a sync request and a dropped stream each list the job
          // once more. Only the late file is fetched.
          const lookups = await lookupsOf(farm, JOB);
          await publish({ status: 'JobCompleted', percent: 100, seq: doneSeq });
          await publish({ status: 'rendering', percent: 98, seq: progressSeq });
          await publish({ status: 'JobCompleted', percent: 100 });
          await waitUntil('a listing for the newer terminal update', async () => (await lookupsOf(farm, JOB)) === lookups + 1);
          await putObject(farm, out + 'late/readme.txt', files['late/readme.txt']);
          await publish({}, { name: 'SYNC_JOB_OUTPUT', to: 'hub' });
          await waitUntil('the late file', () => sameBytes(join(jobDir, 'late/readme.txt'), files['late/readme.txt']));
          await farm.control('realtime/drop', {});
          await streamAfter(farm, first.number);
          await publish({ status: 'JobCompleted', percent: 100 });
          await waitUntil('a listing after the reconnect', async () => (await lookupsOf(farm, JOB)) === lookups + 3);
          // The last listing's run has nothing to fetch; the transfer ends either way before the GET log is read.
          await waitUntil('no run of the job left', async () => {
            const { value } = await wire.call('transfers_list', { filter: { active: true } });
            return value.every((r) => r.engineId !== `autodl-${JOB}`);
          });

          const fetched = await fetchesByKey(farm);
          for (const f of Object.keys(files)) assert.equal(fetched[out + f], 1, `${f} was fetched ${fetched[out + f] ?? 0} times`);
          assert.equal(await lookupsOf(farm, JOB), lookups + 3, 'the repeated and the older update listed the job');

          // The selected-key download of a folder key and a file key finds everything already here.
          const keys = await wire.call('download_keys', {
            backendJobId: JOB,
            sceneName: 'other.max',
            keys: [out + 'passes/', out + 'final.mp4'],
            onProgress: '__CHANNEL__:7',
          });
          assert.equal(keys.ok, true, JSON.stringify(keys.value));
          assert.deepEqual(keys.value, {
            jobId: null,
            totalFiles: 0,
            totalBytes: 0,
            alreadyHere: 3,
            paths: [join(jobDir, 'passes'), join(jobDir, 'final.mp4')],
            missing: [],
            truncated: false,
          });
          const scan = await wire.call('output_dirs_scan', {});
          const bytes = Object.values(files).reduce((n, b) => n + b.length, 0);
          assert.deepEqual(scan.value, {
            entries: [{ jobId: JOB, folder: `${JOB}_Hero Shot final`, dir: jobDir, files: 6, bytes, partial: false }],
            truncated: false,
          });

          // The reveal refuses what lies outside the root, also when a link inside the root leads there.
          const outside = join(machine.home, 'elsewhere');
          mkdirSync(outside);
          writeFileSync(join(outside, 'secret.txt'), 'x');
          symlinkSync(outside, join(jobDir, 'shortcut'));
          for (const path of [join(outside, 'secret.txt'), join(jobDir, 'shortcut', 'secret.txt'), join(root, '..', 'elsewhere')]) {
            const refused = await wire.call('reveal_in_folder', { path });
            assert.deepEqual(refused, {
              ok: false,
              value: { code: 'shell.path-not-allowed', message: 'refused to reveal a path outside the download folder' },
            }, path);
          }
        } finally {
          wire.close();
        }
      });
    } finally {
      machine.remove();
    }
  });

  it('a download killed half-way is finished by the next launch without fetching its done files again', async () => {
    await farm.reset();
    const JOB = 4600;
    const out = `${SPACE}VelmoraOutput/${JOB}/`;
    await farm.control('render-jobs', { recent: [{ id: JOB, scene_name: 'kill me.blend', job_status: 'InRendering' }] });
    const small = { 'a.exr': randomBytes(50_000), 'b.exr': randomBytes(60_000), 'sub/c.exr': randomBytes(70_000) };
    const big = randomBytes(3 * 1024 * 1024);
    for (const [f, bytes] of Object.entries(small)) await putObject(farm, out + f, bytes);
    await putObject(farm, out + 'slow.exr', big);
    // The big file trickles, so the client is killed while it is half-way.
    await farm.control('s3/fault', { key: out + 'slow.exr', kind: 'throttle', bytes_per_sec: 64 * 1024, method: 'GET', count: 0 });

    const machine = makeMachine();
    const root = join(machine.home, 'out');
    const jobDir = join(root, `${JOB}_kill me`);
    const signIn = async (wire) => {
      const signed = await wire.call('auth_login', { username: users.v2.email, password: users.v2.password, remember: true });
      assert.equal(signed.ok, true, JSON.stringify(signed.value));
    };
    try {
      let client = await startClient(machine);
      let wire = openWire(client);
      try {
        await signIn(wire);
        assert.equal((await wire.call('auto_download_config_set', { enabled: true, destFolder: root })).ok, true);
        assert.equal((await wire.call('auto_download_job_set', { backendJobId: JOB, optedIn: true })).ok, true);
        await streamAfter(farm);
        await farm.control('realtime/publish', { data: { job_id: JOB, status: 'JobCompleted', percent: 100 } });
        await waitUntil('the small files done in the ledger', () => {
          const states = existsSync(jobDir) ? ledgerStates(machine, `autodl-${JOB}`) : {};
          return Object.keys(small).every((f) => states[out + f] === 'done');
        });
        assert.equal(sameBytes(join(jobDir, 'slow.exr'), big), false, 'the big file was already whole');
        process.kill(-client.pid, 'SIGKILL');
        await client.exited;
      } finally {
        wire.close();
        await client.stop();
      }

      // The next launch: the session is remembered, the stream brings nothing new, and the start-up re-verify
      // finishes the job.
      await farm.control('s3/fault', { key: out + 'slow.exr', clear: true });
      client = await startClient(machine);
      wire = openWire(client);
      try {
        await waitUntil('the big file in place', () => sameBytes(join(jobDir, 'slow.exr'), big), 60_000);
        for (const [f, bytes] of Object.entries(small)) assert.ok(sameBytes(join(jobDir, f), bytes), f);
        const fetched = await fetchesByKey(farm);
        for (const f of Object.keys(small)) assert.equal(fetched[out + f], 1, `${f} was fetched ${fetched[out + f] ?? 0} times`);
      } finally {
        wire.close();
        await client.stop();
      }
    } finally {
      machine.remove();
    }
  });
});
