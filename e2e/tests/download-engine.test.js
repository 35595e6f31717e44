// The download engine through the real client and its page wire against the double: a folder with nested keys,
// spaces, folder markers and an object large enough for ranged chunks lands byte-exact with one terminal event and
// a history row; while it runs its transfer id and its folder tree are held, a pause holds its bytes until the
// resume, and a later start of the same id continues its ledger; the next launch fetches again a done file cut
// short; cancelled runs end "partial" and one resume finishes them all with one terminal event; key selections
// answer what is already here and what is missing.
import assert from 'node:assert/strict';
import { createHash, randomFillSync } from 'node:crypto';
import { createReadStream, existsSync, mkdirSync, readdirSync, statSync, symlinkSync, truncateSync, utimesSync, writeFileSync, openSync, writeSync, closeSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { makeMachine, startFarm, users } from '../lib/harness.js';
import { legacySignIn, withClient } from '../lib/session.js';
import { openWire } from '../lib/wire.js';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const SPACE = 'users/42/';

async function until(what, probe, timeoutMs = 60_000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

const sha = (path) =>
  new Promise((resolve, reject) => {
    const hash = createHash('sha256');
    createReadStream(path).on('data', (d) => hash.update(d)).on('end', () => resolve(hash.digest('hex'))).on('error', reject);
  });

function partFiles(root) {
  const out = [];
  for (const entry of readdirSync(root, { recursive: true })) if (String(entry).endsWith('.part')) out.push(entry);
  return out;
}

/** Objects in the double from local files, which the test compares the downloads with. */
function objects(farm, dir) {
  mkdirSync(dir, { recursive: true });
  const sources = new Map();
  let n = 0;
  return {
    sources,
    async put(key, size, { marker = false } = {}) {
      const path = join(dir, `src-${n++}`);
      if (size > 64 << 20) {
        // Written in pieces: the ranged object is larger than one buffer should be.
        const fd = openSync(path, 'w');
        const piece = Buffer.alloc(8 << 20);
        for (let at = 0; at < size; at += piece.length) writeSync(fd, randomFillSync(piece), 0, Math.min(piece.length, size - at));
        closeSync(fd);
      } else {
        writeFileSync(path, randomFillSync(Buffer.alloc(size)));
      }
      const { etag } = await farm.control('s3/object', { key, path });
      if (!marker) sources.set(key, path);
      return etag;
    },
  };
}

async function getsOf(farm, key) {
  const { requests } = await farm.control('s3/gets');
  return requests.filter((r) => r.key === key && r.method === 'GET');
}

/** The messages of a progress channel, and a wait for its terminal one. */
async function terminal(wire, channel) {
  await until(`the terminal event on channel ${channel}`, () => wire.frames(channel).some((f) => f.message?.finished));
  const finished = wire.frames(channel).filter((f) => f.message?.finished);
  assert.equal(finished.length, 1, 'one terminal event');
  return finished[0].message;
}

const channel = (id) => `__CHANNEL__:${id}`;

describe('download engine', () => {
  let farm;
  before(async () => (farm = await startFarm()));
  after(() => farm?.stop());

  it('lands a folder byte-exact, holds its id and folder while running, pauses, continues its ledger and re-fetches a cut file after a restart', async () => {
    await farm.reset();
    const machine = makeMachine();
    try {
      const base = `${SPACE}shots/`;
      const store = objects(farm, join(machine.home, 'sources'));
      await store.put(`${base}a.exr`, 70_000);
      await store.put(`${base}shot 01/beauty 0001.exr`, 3_000);
      await store.put(`${base}sub/deep/notes.txt`, 10);
      await store.put(`${base}empty.txt`, 0);
      await store.put(`${base}plates/plate.bin`, 256 * 1024 * 1024 + 5_000_001);
      await store.put(`${base}slow.bin`, 8_000_000);
      // The markers a folder creation leaves: one equal to the prefix, one beside the folder it names.
      await store.put(base, 0, { marker: true });
      await store.put(`${base}sub/`, 0, { marker: true });
      const slow = `${base}slow.bin`;
      await farm.control('s3/fault', { key: slow, kind: 'throttle', bytes_per_sec: 2_000_000, count: 100, method: 'GET' });
      const downloads = join(machine.home, 'Downloads');
      const dest = join(downloads, 'Shots');

      await withClient(machine, async (page, client) => {
        await legacySignIn(page, users.v2, { remember: true });
        await page.waitForURL('**/jobs');
        const wire = openWire(client);
        try {
          const idAnswer = await wire.call('download_transfer_id', { prefix: base, destFolder: dest });
          assert.ok(idAnswer.ok, JSON.stringify(idAnswer.value));
          const id = idAnswer.value;
          assert.match(id, /^fold-[0-9a-f]{16}$/);

          const started = await wire.call('download_start', { prefix: base, destFolder: dest, onProgress: channel(11), transferId: id });
          assert.ok(started.ok, JSON.stringify(started.value));
          assert.equal(started.value.job_id, id);
          assert.equal(started.value.total_files, store.sources.size);
          await until('the slow object to be fetched', async () => (await getsOf(farm, slow)).length > 0);

          // The id is held while the run goes on, and so is the folder tree: the same folder, one inside it, another
          // spelling of it and a link to it.
          const again = await wire.call('download_start', { prefix: base, destFolder: dest, onProgress: channel(12), transferId: id });
          assert.deepEqual(again, { ok: false, value: { code: 'downloads.already-running', message: `download ${id} is already running` } });
          symlinkSync(dest, join(downloads, 'link'));
          for (const other of [dest, join(dest, 'inner'), join(downloads, 'shots'), join(downloads, 'link', 'x')]) {
            const refused = await wire.call('download_start', { prefix: base, destFolder: other, onProgress: channel(13) });
            assert.equal(refused.ok, false, other);
            assert.equal(refused.value.code, 'downloads.already-running', other);
            assert.ok(refused.value.message.includes(`by ${id} —`), refused.value.message);
          }

          // Paused, the run moves no byte and sends no GET until it is resumed. The read buffer it was filling when
          // the pause came still lands (at this pace within a quarter of a second).
          assert.ok((await wire.call('download_pause', { id })).ok);
          const part = join(dest, 'slow.bin.part');
          await sleep(1_000);
          const held = { size: existsSync(part) ? statSync(part).size : 0, gets: (await farm.control('s3/gets')).requests.length };
          await sleep(1_500);
          assert.equal(existsSync(part) ? statSync(part).size : 0, held.size, 'bytes landed while paused');
          assert.equal((await farm.control('s3/gets')).requests.length, held.gets, 'a GET went out while paused');
          assert.ok(!existsSync(join(dest, 'slow.bin')));
          assert.ok((await wire.call('download_resume', { id })).ok);

          const end = await terminal(wire, 11);
          assert.equal(end.outcome, 'complete', JSON.stringify(end));
          assert.equal(end.failed, 0);
          for (const [key, source] of store.sources) {
            assert.equal(await sha(join(dest, key.slice(base.length))), await sha(source), key);
          }
          assert.ok(statSync(join(dest, 'sub')).isDirectory());
          assert.deepEqual(partFiles(dest), []);
          const rangedGets = await getsOf(farm, `${base}plates/plate.bin`);
          assert.ok(rangedGets.length > 1 && rangedGets.every((g) => g.range), 'the large object came in ranged chunks');

          // The run's history row.
          const row = await until('the history row', async () => {
            const list = await wire.call('transfers_list', {});
            return list.value.find((r) => r.engineId === id && r.state === 'complete');
          });
          assert.equal(row.filesTotal, store.sources.size);

          // After the run, the same id starts again on its ledger: nothing done is fetched again.
          const gotBefore = (await farm.control('s3/gets')).requests.filter((r) => r.method === 'GET').length;
          const later = await until('the folder to be free', async () => {
            const answer = await wire.call('download_start', { prefix: base, destFolder: dest, onProgress: channel(14), transferId: id });
            return answer.ok || answer.value.code !== 'downloads.already-running' ? answer : undefined;
          });
          assert.ok(later.ok, JSON.stringify(later.value));
          assert.equal((await terminal(wire, 14)).outcome, 'complete');
          assert.equal((await farm.control('s3/gets')).requests.filter((r) => r.method === 'GET').length, gotBefore);
        } finally {
          wire.close();
        }
      });

      // Between launches a done file loses its tail, its modification time put back as it was.
      const cut = join(dest, 'a.exr');
      const { atime, mtime } = statSync(cut);
      truncateSync(cut, 100);
      utimesSync(cut, atime, mtime);
      const cutGets = (await getsOf(farm, `${base}a.exr`)).length;
      // The next launch, still signed in: its start-up checks again what the last run finished and fetches the cut
      // file once; nothing is left for a resume after that.
      await withClient(machine, async (page, client) => {
        await page.waitForURL('**/jobs');
        const wire = openWire(client);
        try {
          const original = await sha(store.sources.get(`${base}a.exr`));
          await until('the cut file to be fetched again', async () => statSync(cut).size === 70_000 && (await sha(cut)) === original);
          assert.equal((await getsOf(farm, `${base}a.exr`)).length, cutGets + 1);
          const answer = await until('the check to end', async () => {
            const a = await wire.call('download_resume_all', { onProgress: channel(21) });
            return a.ok && a.value.resumed.length === 0 ? a : undefined;
          });
          assert.deepEqual(answer.value, { resumed: [] });
          assert.deepEqual(partFiles(dest), []);
        } finally {
          wire.close();
        }
      });
    } finally {
      machine.remove();
    }
  });

  it('cancelled runs end "partial" and one resume finishes them; key selections answer what is here and what is missing', async () => {
    await farm.reset();
    const machine = makeMachine();
    try {
      const base = `${SPACE}sel/`;
      const store = objects(farm, join(machine.home, 'sources'));
      await store.put(`${base}one.exr`, 2_000);
      await store.put(`${base}dir/two.exr`, 3_000);
      await store.put(`${base}dir/`, 0, { marker: true });
      // Two folders whose runs are cancelled part-way.
      const held = [`${SPACE}held1/big.bin`, `${SPACE}held2/big.bin`];
      for (const key of held) {
        await store.put(key, 2_000_000);
        await farm.control('s3/fault', { key, kind: 'throttle', bytes_per_sec: 200_000, count: 100, method: 'GET' });
      }
      const dest = join(machine.home, 'Downloads', 'Sel');

      await withClient(machine, async (page, client) => {
        await legacySignIn(page, users.v2, { remember: true });
        await page.waitForURL('**/jobs');
        const wire = openWire(client);
        try {
          // A run cancelled part-way ends "partial" and leaves its file to a resume.
          const cancelled = [];
          for (const [i, key] of held.entries()) {
            const run = await wire.call('download_start', { prefix: key.slice(0, key.lastIndexOf('/') + 1), destFolder: join(machine.home, `Held${i}`), onProgress: channel(31 + i) });
            assert.ok(run.ok, JSON.stringify(run.value));
            await until('the held object to be fetched', async () => (await getsOf(farm, key)).length > 0);
            assert.ok((await wire.call('download_cancel', { jobId: run.value.job_id })).ok);
            assert.equal((await terminal(wire, 31 + i)).outcome, 'partial');
            cancelled.push(run.value.job_id);
          }

          const keys = [`${base}one.exr`, `${base}dir/`, `${base}one.exr`, `${base}nope.exr`];
          const first = await wire.call('spaces_download_keys', { base, keys, destFolder: dest, onProgress: channel(36) });
          assert.ok(first.ok, JSON.stringify(first.value));
          assert.equal(first.value.totalFiles, 2);
          assert.equal(first.value.alreadyHere, 0);
          assert.deepEqual(first.value.missing, [`${base}nope.exr`]);
          assert.deepEqual(first.value.paths, [join(dest, 'one.exr'), join(dest, 'dir')]);
          assert.equal(first.value.truncated, false);
          assert.equal((await terminal(wire, 36)).outcome, 'complete');
          assert.equal(await sha(join(dest, 'dir', 'two.exr')), await sha(store.sources.get(`${base}dir/two.exr`)));

          // Landed in this launch at the listed size: already here, no run.
          const second = await until('the folder to be free', async () => {
            const answer = await wire.call('spaces_download_keys', { base, keys, destFolder: dest, onProgress: channel(33) });
            return answer.ok || answer.value.code !== 'downloads.already-running' ? answer : undefined;
          });
          assert.ok(second.ok, JSON.stringify(second.value));
          assert.equal(second.value.jobId, null);
          assert.equal(second.value.alreadyHere, 2);
          assert.equal(second.value.totalFiles, 0);

          const none = await wire.call('spaces_download_keys', { base, keys: [`${base}nope.exr`], destFolder: dest, onProgress: channel(34) });
          assert.deepEqual(none, { ok: false, value: { code: 'downloads.empty-selection', message: 'none of these items is in VLX Spaces' } });

          // The cancelled runs' files are still pending in the ledger: one resume finishes both, with one terminal event.
          for (const key of held) await farm.control('s3/fault', { key, clear: true });
          const resumed = await wire.call('download_resume_all', { onProgress: channel(35) });
          assert.deepEqual(resumed.value.resumed, [...cancelled].sort());
          const end = await terminal(wire, 35);
          assert.equal(end.outcome, 'complete', JSON.stringify(end));
          assert.equal(end.totalFiles, 2);
          for (const [i, key] of held.entries()) {
            assert.equal(await sha(join(machine.home, `Held${i}`, 'big.bin')), await sha(store.sources.get(key)));
          }
        } finally {
          wire.close();
        }
      });
    } finally {
      machine.remove();
    }
  });
});
