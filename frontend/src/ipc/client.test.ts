import { describe, expect, it, vi } from 'vitest';

import { IpcClient, type Delivery, type Transport } from './client';
import { isCmdError, toCmdError } from './errors';

// A transport that records calls and lets the test push what a shell would push.
function fakeShell() {
  let delivery!: Delivery;
  const calls: Array<{ name: string; args: unknown }> = [];
  const transport: Transport = {
    ready: () => Promise.resolve(),
    call: async (name, argsJson) => {
      calls.push({ name, args: JSON.parse(argsJson) });
      return null;
    },
  };
  const client = new IpcClient((d) => ((delivery = d), transport));
  return { client, calls, push: () => delivery };
}

describe('Channel', () => {
  it('travels as "__CHANNEL__:<id>" inside the argument object', async () => {
    const { client, calls } = fakeShell();
    const a = client.channel();
    const b = client.channel();
    await client.invoke('upload_start', { entries: [], onProgress: a, onPrepare: b });
    expect(calls[0].args).toEqual({ entries: [], onProgress: `__CHANNEL__:${a.id}`, onPrepare: `__CHANNEL__:${b.id}` });
    expect(String(a)).toMatch(/^__CHANNEL__:[1-9][0-9]*$/);
    expect(a.id).not.toBe(b.id);
  });

  it('delivers in index order, survives a throwing handler and forgets itself after the end marker', () => {
    const { client, push } = fakeShell();
    const seen: unknown[] = [];
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const ch = client.channel<string>((m) => {
      seen.push(m);
      if (m === 'b') throw new Error('handler bug');
    });

    push().channel(ch.id, { index: 2, message: 'c' });
    push().channel(ch.id, { index: 4, end: true });
    expect(seen).toEqual([]); // waits for 0 and 1
    push().channel(ch.id, { index: 1, message: 'b' });
    push().channel(ch.id, { index: 0, message: 'a' });
    expect(seen).toEqual(['a', 'b', 'c']);
    push().channel(ch.id, { index: 0, message: 'a again' }); // already delivered: dropped
    push().channel(ch.id, { index: 3, message: 'd' });
    expect(seen).toEqual(['a', 'b', 'c', 'd']);
    expect(errors).toHaveBeenCalledTimes(1);

    // Everything up to the end marker arrived: the channel is gone, later frames reach nobody.
    push().channel(ch.id, { index: 4, message: 'late' });
    expect(seen).toHaveLength(4);
    errors.mockRestore();
  });

  it('ignores frames for channels it does not know', () => {
    const { client, push } = fakeShell();
    const seen: unknown[] = [];
    const ch = client.channel((m) => seen.push(m));
    push().channel(ch.id + 1, { index: 0, message: 'other page' });
    expect(seen).toEqual([]);
  });
});

describe('listen', () => {
  it('hands each event to its listeners until they unlisten', async () => {
    const { client, push } = fakeShell();
    const got: unknown[] = [];
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    await client.listen('lifecycle-paused', () => {
      throw new Error('first listener broken');
    });
    const unlisten = await client.listen<boolean>('lifecycle-paused', (e) => got.push([e.event, e.payload]));

    push().event('lifecycle-paused', true);
    push().event('bell-changed', null);
    unlisten();
    push().event('lifecycle-paused', false);

    expect(got).toEqual([['lifecycle-paused', true]]);
    errors.mockRestore();
  });

  it('follow: a stop given before the subscription is in place still ends it, and no event arrives after a stop', async () => {
    const { client, push } = fakeShell();
    const got: unknown[] = [];
    const early = client.follow('bell-changed', (e) => got.push(['early', e.payload]));
    early();
    push().event('bell-changed', 1);
    const late = client.follow('bell-changed', (e) => got.push(['late', e.payload]));
    await Promise.resolve();
    push().event('bell-changed', 2);
    late();
    push().event('bell-changed', 3);
    await Promise.resolve();
    expect(got).toEqual([['late', 2]]);
  });
});

describe('command errors', () => {
  it.each([
    [{ code: 'auth.expired', message: 'x' }, { code: 'auth.expired', message: 'x' }],
    ['Command nope not found', { code: 'internal', message: 'Command nope not found' }],
    [{ code: 5 }, { code: 'internal', message: '{"code":5}' }],
    [new Error('boom'), { code: 'internal', message: 'boom' }],
  ])('toCmdError(%j)', (input, expected) => {
    expect(toCmdError(input)).toEqual(expected);
  });

  it('recognises an object with a code as a command error', () => {
    expect(isCmdError({ code: 'internal', message: '' })).toBe(true);
    expect(isCmdError('internal')).toBe(false);
    expect(isCmdError(null)).toBe(false);
  });
});
