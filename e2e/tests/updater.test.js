// The updater as the page reaches it through the shell's granted operations, against the double's update endpoint,
// with artefacts signed by minisign and the test key the e2e build trusts. The client runs from a copy of itself,
// since a good update replaces the running program file.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, copyFileSync, mkdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { exe, makeMachine, root, startClient, startFarm } from '../lib/harness.js';
import { openWire } from '../lib/wire.js';

const KEY = join(root, 'tests/fixtures/update-key/minisign.key');

function sign(file) {
  execFileSync('minisign', ['-S', '-s', KEY, '-m', file, '-x', `${file}.minisig`, '-t', 'velmora test release'], {
    stdio: 'ignore',
  });
  return readFileSync(`${file}.minisig`).toString('base64');
}

async function ended(wire, id) {
  const until = Date.now() + 10_000;
  for (;;) {
    const frames = wire.frames(id);
    if (frames.at(-1)?.end) return frames;
    if (Date.now() > until) throw new Error(`channel ${id} did not end: ${JSON.stringify(frames)}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

describe('updater', () => {
  let farm;
  before(async () => (farm = await startFarm()));
  after(() => farm?.stop());

  it('checks, refuses a spoiled download, then downloads with progress and installs over its own program', async () => {
    await farm.reset();
    const machine = makeMachine();
    try {
      mkdirSync(join(machine.home, 'bin'));
      const program = join(machine.home, 'bin', 'vlx-desktop-e2e');
      copyFileSync(exe, program);
      chmodSync(program, 0o755);
      const original = readFileSync(program);
      const artefact = join(machine.home, 'vlx-desktop-9.0.0');
      const bytes = Buffer.alloc(256 * 1024 + 3);
      for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 131 + 7) % 251;
      writeFileSync(artefact, bytes);
      const signature = sign(artefact);
      const release = { version: '9.0.0', notes: 'Faster uploads', pub_date: '2026-12-01T10:00:00Z', file: artefact, signature };

      const client = await startClient(machine, { program });
      const wire = openWire(client);
      try {
        await farm.control('updates', { version: null });
        assert.deepEqual(await wire.call('updater.check'), { ok: true, value: null });

        await farm.control('updates', { ...release, serve: 'flip-byte' });
        const offer = {
          version: '9.0.0',
          currentVersion: '0.1.50',
          date: '2026-12-01T10:00:00Z',
          body: 'Faster uploads',
        };
        assert.deepEqual(await wire.call('updater.check'), { ok: true, value: offer });
        const spoiled = await wire.call('updater.download_and_install', { onEvent: '__CHANNEL__:40' });
        assert.equal(spoiled.ok, false);
        assert.equal(spoiled.value.code, 'updater.signature');
        await ended(wire, 40);
        assert.ok(readFileSync(program).equals(original), 'a refused update left the program as it was');

        await farm.control('updates', { ...release, serve: 'whole' });
        assert.deepEqual(await wire.call('updater.check'), { ok: true, value: offer });
        assert.deepEqual(await wire.call('updater.download', { onEvent: '__CHANNEL__:41' }), { ok: true, value: null });
        const frames = await ended(wire, 41);
        const messages = frames.slice(0, -1);
        assert.deepEqual(frames.map((f) => f.index), frames.map((_, i) => i));
        assert.deepEqual(messages[0].message, { event: 'Started', data: { contentLength: bytes.length } });
        assert.deepEqual(messages.at(-1).message, { event: 'Finished' });
        const progress = messages.slice(1, -1).map((m) => m.message);
        assert.ok(progress.length > 0 && progress.every((m) => m.event === 'Progress'));
        assert.equal(progress.reduce((sum, m) => sum + m.data.chunkLength, 0), bytes.length);
        assert.ok(readFileSync(program).equals(original), 'a download alone installs nothing');

        assert.deepEqual(await wire.call('updater.install'), { ok: true, value: null });
        assert.ok(readFileSync(program).equals(bytes), 'the new program landed byte for byte');
        assert.equal(statSync(program).mode & 0o777, 0o755);
      } finally {
        wire.close();
        await client.stop();
      }
    } finally {
      machine.remove();
    }
  });
});
