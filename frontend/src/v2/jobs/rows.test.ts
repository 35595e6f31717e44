import { describe, expect, it } from 'vitest';

import { hasOutputHere, jobWebPage, localOutputOf, splitName } from './rows';

describe('local output of a row', () => {
  const failure = { reason: 'disk', gen: 1, presentAtFailure: null };
  it.each([
    [{ filesCompleted: 0, totalFiles: 5 }, failure, { present: true, dir: '/d' }, 'downloading', false],
    [{ filesCompleted: 1, totalFiles: 5 }, undefined, undefined, 'downloading', true],
    [undefined, failure, { present: true, dir: '/d' }, 'failed', true],
    [undefined, failure, { present: false, dir: null }, 'failed', false],
    [undefined, undefined, { present: true, dir: '/d' }, 'present', true],
    [undefined, undefined, { present: false, dir: '/d' }, 'none', false],
  ])('%j %j %j', (d, f, a, kind, here) => {
    const s = localOutputOf(d, f, a);
    expect([s.kind, hasOutputHere(s)]).toEqual([kind, here]);
  });
});

describe('long names', () => {
  it.each([
    ['short_name.max', null],
    ['living_room_final_lighting_v12.max', { head: 'living_room_final', tail: '_lighting_v12.max' }],
    ['kitchen_v2_denoise_pass.exr', { head: 'kitchen_v2', tail: '_denoise_pass.exr' }],
    // No separator among the last 18: the last 14 characters.
    ['abcdefghijklmnopqrstuvwxyz0123456789', { head: 'abcdefghijklmnopqrstuv', tail: 'wxyz0123456789' }],
    // The first separator leaves too short a tail: the last 14 characters again.
    ['abcdefghijklmnopqrstuvwxyz0123_ab', { head: 'abcdefghijklmnopqrs', tail: 'tuvwxyz0123_ab' }],
  ])('%s', (name, want) => expect(splitName(name)).toEqual(want));

  it('keeps surrogate pairs and combining marks whole', () => {
    const name = 'scene_with_emoji_' + '\u{1F600}'.repeat(3) + 'abcdefghije\u0301';
    const got = splitName(name)!;
    expect(got.head + got.tail).toBe(name);
    expect(/^[\uDC00-\uDFFF\u0300-\u036f]/.test(got.tail)).toBe(false);
  });

  it('encodes the job id into the web path', () => {
    expect(jobWebPage('https://x/account/render-dashboard', '1/../2?x')).toBe('https://x/account/render-dashboard/1%2F..%2F2%3Fx');
  });
});
