// The upload engine end to end: the real client in the browser shell, its commands called through the page's own
// wire as the front end calls them, the bytes landing in the service double's storage. A picked folder lands
// byte-exact with one history row, progress on its channel and one finalisation; pause holds the bytes until
// resume, and a cancelled multipart upload is kept for the resume that finishes it; another client's lease on
// the project ends the run "project-locked", and the partial submit that follows commits only the keys that landed.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { makeMachine, startFarm, users } from '../lib/harness.js';
import { legacySignIn, withClient } from '../lib/session.js';
import { openWire } from '../lib/wire.js';

const MiB = 1 << 20;
const SPACE = 'users/42/';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const channel = (id) => `__CHANNEL__:${id}`;

/** A command sent from the page exactly as its command library sends it: a POST with the shell's token. */
const pageCall = (page, name, args = {}) =>
  page.evaluate(
    async ([name, args]) => {
      const response = await fetch(`/ipc/${encodeURIComponent(name)}`, {
        method: 'POST',
        headers: { 'x-vlx-shell-token': sessionStorage.getItem('vlx.shell.token'), 'content-type': 'application/json' },
        body: JSON.stringify(args),
      });
      const text = await response.text();
      return { ok: response.status === 200, value: text === '' ? null : JSON.parse(text) };
    },
    [name, args],
  );

async function okCall(page, name, args) {
  const answer = await pageCall(page, name, args);
  assert.ok(answer.ok, `${name}: ${JSON.stringify(answer.value)}`);
  return answer.value;
}

async function until(what, probe, timeoutMs = 60_000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

/** The progress events of a channel, and the run's terminal one once it came. */
const progressOf = (wire, id) => wire.frames(id).filter((f) => 'message' in f).map((f) => f.message);
const finalEvent = (wire, id) => until(`the final event on channel ${id}`, () => progressOf(wire, id).find((e) => e.finished));

/** Writes `size` bytes drawn from `seed` (a cheap generator: every file distinct, every run the same). */
function writeFile(path, size, seed) {
  const bytes = Buffer.alloc(size);
  let x = seed * 2654435761 || 1;
  for (let i = 0; i + 4 <= size; i += 4) {
    x ^= x << 13;
    x ^= x >>> 17;
    x ^= x << 5;
    bytes.writeUInt32LE(x >>> 0, i);
  }
  writeFileSync(path, bytes);
}

const sha = (bytes) => createHash('sha256').update(bytes).digest('hex');

/** The stored object's bytes, read back from the double's storage through a presigned GET. */
async function storedSha(farm, key) {
  const { url } = await farm.control('s3/url', { method: 'GET', key });
  const response = await fetch(url);
  assert.equal(response.status, 200, `GET ${key}`);
  return sha(Buffer.from(await response.arrayBuffer()));
}

const callsOf = async (farm, endpoint) => (await farm.control('calls'))[endpoint] ?? 0;

describe('upload engine', () => {
  let farm;
  let dir;
  before(async () => {
    farm = await startFarm();
    dir = mkdtempSync(join(tmpdir(), 'vlx-e2e-upload-'));
  });
  after(async () => {
    await farm?.stop();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  /** A client of its own, signed in to the v2 interface (whose history records transfers), and a wire beside it. */
  async function session(body) {
    const machine = makeMachine();
    try {
      await withClient(machine, async (page, client) => {
        await legacySignIn(page, users.v2, { remember: true });
        await page.waitForURL('**/jobs');
        const wire = openWire(client);
        try {
          await wire.listening;
          await body(page, wire);
        } finally {
          wire.close();
        }
      });
    } finally {
      machine.remove();
    }
  }

  it('lands a picked folder byte-exact with one history row, progress on its channel and one finalisation', async () => {
    await farm.reset();
    const picked = join(dir, 'Shot 01');
    const files = [
      ['scene main.blend', 17 * MiB + 3],
      ['tex/wood grain.png', 250_000],
      ['tex/čaj ünïcode ☕.exr', 40_000],
      ['empty.txt', 0],
      ['cache/deep/also empty', 0],
    ];
    files.forEach(([rel, size], i) => {
      mkdirSync(join(picked, rel, '..'), { recursive: true });
      writeFile(join(picked, rel), size, i + 1);
    });
    // Neither a FIFO nor a link out of the picked folder is a file of the pick.
    execFileSync('mkfifo', [join(picked, 'tex', 'pipe')]);
    writeFileSync(join(dir, 'outside.txt'), 'not picked');
    symlinkSync(join(dir, 'outside.txt'), join(picked, 'link out.txt'));

    await session(async (page, wire) => {
      const listed = await okCall(page, 'enumerate_dir_files', { dir: picked, onScan: channel(11) });
      const rels = listed.map((f) => f.path.slice(dir.length + 1)).sort();
      assert.deepEqual(rels, files.map(([rel]) => `Shot 01/${rel}`).sort());
      const entries = listed.map((f) => ({ path: f.path, rel: f.path.slice(dir.length + 1), size: f.size }));

      const started = await okCall(page, 'upload_start', { entries, onProgress: channel(21), onPrepare: channel(22) });
      assert.match(started.job_id, /^job-\d+$/);
      const last = await finalEvent(wire, 21);
      assert.equal(last.outcome, 'complete');
      assert.equal(last.filesCompleted, files.length);
      assert.equal(last.bytesCompleted, files.reduce((n, [, size]) => n + size, 0));
      assert.deepEqual(progressOf(wire, 22).at(-1), { done: files.length, total: files.length });
      // Progress went out while the bytes moved, not only at the end.
      assert.ok(progressOf(wire, 21).some((e) => !e.finished && e.bytesCompleted > 0), 'progress during the run');

      for (const [rel] of files) {
        assert.equal(await storedSha(farm, `${SPACE}Shot 01/${rel}`), sha(readFileSync(join(picked, rel))), rel);
      }
      assert.deepEqual((await farm.control('s3/objects')).sort(), files.map(([rel]) => `${SPACE}Shot 01/${rel}`).sort());
      const commits = await farm.control('commits');
      assert.equal(commits.length, 1, 'finalized once');
      assert.deepEqual(commits[0].presentKeys.sort(), files.map(([rel]) => `${SPACE}Shot 01/${rel}`).sort());
      assert.equal(await callsOf(farm, 'POST /api/v2/uploads/mpu/create'), 1);

      const rows = await until('the history row to finish', async () => {
        const listed = await okCall(page, 'transfers_list', {});
        return listed.length === 1 && listed[0].state === 'complete' ? listed : undefined;
      });
      assert.equal(rows[0].kind, 'upload');
      assert.equal(rows[0].engineId, started.job_id);
      assert.equal(rows[0].label, 'Shot 01');
      assert.equal(rows[0].filesDone, files.length);
      assert.deepEqual(await okCall(page, 'upload_active'), []);
    });
  });

  it('holds the bytes while paused and keeps a cancelled multipart upload for the resume that finishes it', async () => {
    await farm.reset();
    const small = join(dir, 'paused.bin');
    const big = join(dir, 'big take.mov');
    writeFile(small, 300_000, 7);
    writeFile(big, 33 * MiB, 8);

    await session(async (page, wire) => {
      await okCall(page, 'upload_pause_all');
      assert.equal(await okCall(page, 'upload_paused'), true);
      const { job_id: job } = await okCall(page, 'upload_start', {
        entries: [{ path: small, rel: 'hold/paused.bin', size: 300_000 }],
        onProgress: channel(31),
        onPrepare: channel(32),
      });
      // Paused by its own id too: lifting the switch alone must not let it go.
      await okCall(page, 'upload_pause', { id: job });
      await okCall(page, 'upload_resume_paused');
      assert.equal(await okCall(page, 'upload_paused'), false);
      await sleep(1_000);
      assert.equal((await farm.control('s3/counters')).bytes_stored, 0, 'no byte stored while paused');
      assert.equal(progressOf(wire, 31).find((e) => e.finished), undefined);
      await okCall(page, 'upload_resume', { id: job });
      assert.equal((await finalEvent(wire, 31)).outcome, 'complete');
      assert.equal(await storedSha(farm, `${SPACE}hold/paused.bin`), sha(readFileSync(small)));

      // A multipart file cancelled once its upload exists: the run ends partial and the upload is not aborted.
      await okCall(page, 'upload_pause_all');
      const { job_id: second } = await okCall(page, 'upload_start', {
        entries: [{ path: big, rel: 'takes/big take.mov', size: 33 * MiB }],
        onProgress: channel(33),
        onPrepare: channel(34),
      });
      await until('the multipart upload to be created', async () => (await callsOf(farm, 'POST /api/v2/uploads/mpu/create')) === 1);
      await okCall(page, 'upload_cancel', { jobId: second });
      await okCall(page, 'upload_resume_paused');
      assert.equal((await finalEvent(wire, 33)).outcome, 'partial');
      assert.equal(await callsOf(farm, 'POST /api/v2/uploads/mpu/abort'), 0);
      const stored = await farm.control('s3/objects');
      assert.ok(!stored.includes(`${SPACE}takes/big take.mov`));

      // The resume finishes the kept upload: no second create, the object byte-exact, the project finalized once.
      const resumed = await okCall(page, 'upload_resume_all', { onProgress: channel(35) });
      assert.ok(JSON.stringify(resumed).includes('takes/big take.mov'), JSON.stringify(resumed));
      assert.equal((await finalEvent(wire, 35)).outcome, 'complete');
      assert.equal(await storedSha(farm, `${SPACE}takes/big take.mov`), sha(readFileSync(big)));
      assert.equal(await callsOf(farm, 'POST /api/v2/uploads/mpu/create'), 1);
      assert.equal(await callsOf(farm, 'POST /api/v2/uploads/mpu/abort'), 0);
      const commits = await farm.control('commits');
      assert.deepEqual(commits.map((c) => c.presentKeys), [[`${SPACE}hold/paused.bin`], [`${SPACE}takes/big take.mov`]]);
    });
  });

  it("ends project-locked under another client's lease, and the accepted partial commits only what landed", async () => {
    await farm.reset();
    const project = join(dir, 'locked');
    const picked = [
      ['Locked/plate.exr', 17 * MiB],
      ['Locked/notes.txt', 2_000],
      ['Locked/ref/board.png', 30_000],
    ];
    picked.forEach(([rel, size], i) => {
      mkdirSync(join(project, rel, '..'), { recursive: true });
      writeFile(join(project, rel), size, 20 + i);
    });
    const entries = picked.map(([rel, size]) => ({ path: join(project, rel), rel, size }));
    const { token } = await farm.control('leases', { prefix: SPACE });

    await session(async (page, wire) => {
      const { job_id: job } = await okCall(page, 'upload_start', { entries, onProgress: channel(41), onPrepare: channel(42) });
      const last = await finalEvent(wire, 41);
      assert.equal(last.outcome, 'partial');
      assert.equal(last.failedReason, 'uploads.project-locked');
      assert.deepEqual(last.omittedKeys, [{ key: `${SPACE}Locked/plate.exr`, reason: 'unsent' }]);
      // The single PUTs landed (they bring no lease token); the run did not finalize and left the lease alone.
      assert.deepEqual((await farm.control('s3/objects')).sort(), [`${SPACE}Locked/notes.txt`, `${SPACE}Locked/ref/board.png`]);
      assert.deepEqual(await farm.control('commits'), []);
      assert.equal((await farm.control('leases'))[SPACE].token, token);

      const accepted = last.omittedKeys;
      const answer = await okCall(page, 'submit_partial', { jobId: job, entries, accepted });
      assert.deepEqual(answer, {
        synced: true,
        decision: 'complete',
        criticalMissing: [],
        omitted: [{ key: `${SPACE}Locked/plate.exr`, reason: 'unsent', tier: null }],
      });
      const commits = await farm.control('commits');
      assert.equal(commits.length, 1);
      assert.deepEqual(commits[0].presentKeys.sort(), [`${SPACE}Locked/notes.txt`, `${SPACE}Locked/ref/board.png`]);
      assert.equal(commits[0].leaseToken, null);
      assert.deepEqual(commits[0].omitted, [{ key: `${SPACE}Locked/plate.exr`, reason: 'unsent', tier: null }]);

      // A key of another project is no omission of this one: refused, nothing committed.
      const outside = await pageCall(page, 'submit_partial', { jobId: job, entries, accepted: [{ key: 'users/7/x.bin', reason: 'unsent' }] });
      assert.equal(outside.ok, false);
      assert.equal(outside.value.code, 'uploads.key-not-scoped');
      assert.equal((await farm.control('commits')).length, 1);
    });
  });
});
