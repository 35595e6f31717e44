import { describe, expect, it } from 'vitest';

import { badgeText, isToday, jobPath, readBellItems, reasonCode, shownItems, unreadIds, type BellItem } from './bell';
import { enabledAfter, readNotifyPrefs, shouldOffer } from './notify-offer';

const item = (over: Partial<BellItem>): BellItem => ({
  id: 1,
  kind: 'job_failed',
  jobId: 5,
  scene: null,
  textKey: 'app_v2.shell.bell.job_failed',
  params: { job: 5 },
  at: 1_700_000_000,
  read: false,
  ...over,
});

describe('bell model', () => {
  it('shows and counts only the items whose text the translations hold', () => {
    const items = [item({ id: 3 }), item({ id: 2, textKey: 'app_v2.shell.bell.from_the_future' }), item({ id: 1, read: true })];
    const shown = shownItems(items, (key) => key === 'app_v2.shell.bell.job_failed');
    expect(shown.map((i) => i.id)).toEqual([3, 1]);
    expect(unreadIds(shown)).toEqual([3]);
  });

  it('caps the count at 9+ and shows none at zero', () => {
    expect([0, 1, 9, 10, 250].map(badgeText)).toEqual([null, '1', '9', '9+', '9+']);
  });

  it('reads the back end answer defensively', () => {
    expect(readBellItems(null)).toEqual([]);
    expect(readBellItems([{ id: 'x' }, item({ id: 4 }), 7]).map((i) => i.id)).toEqual([4]);
  });

  it('takes the reason of a failed job only, and links the job kinds with an id', () => {
    expect(reasonCode(item({ params: { job: 5, reason_code: 'out_of_memory' } }))).toBe('out_of_memory');
    expect(reasonCode(item({ params: { job: 5, reason_code: '  ' } }))).toBeNull();
    expect(reasonCode(item({ params: null }))).toBeNull();
    expect(reasonCode(item({ kind: 'upload', params: { reason_code: 'x' } }))).toBeNull();
    expect(jobPath(item({}))).toBe('/jobs/5');
    expect(jobPath(item({ kind: 'quoba_asked', jobId: 9 }))).toBe('/jobs/9');
    expect(jobPath(item({ kind: 'download', jobId: 9 }))).toBeNull();
    expect(jobPath(item({ jobId: null }))).toBeNull();
  });

  it('tells today from another day in the local time zone', () => {
    const noon = new Date(2027, 0, 15, 12, 0).getTime();
    expect(isToday(new Date(2027, 0, 15, 0, 1).getTime() / 1000, noon)).toBe(true);
    expect(isToday(new Date(2027, 0, 14, 23, 59).getTime() / 1000, noon)).toBe(false);
  });
});

describe('notification offer', () => {
  it('is made only when not asked yet and a submission was received on this page', () => {
    const prefs = readNotifyPrefs({ enabled: false, asked: false, kinds: ['failed'] });
    expect(shouldOffer(prefs, true)).toBe(true);
    expect(shouldOffer(prefs, false)).toBe(false);
    expect(shouldOffer(readNotifyPrefs({ enabled: false, asked: true, kinds: [] }), true)).toBe(false);
    expect(shouldOffer(readNotifyPrefs('nonsense'), true)).toBe(false);
  });

  it('turns notifications on unless the OS denied them', () => {
    expect(enabledAfter('granted')).toBe(true);
    expect(enabledAfter('default')).toBe(true);
    expect(enabledAfter('denied')).toBe(false);
  });
});
