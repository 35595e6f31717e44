import { describe, expect, it } from 'vitest';

import { AccountState } from './account';
import { NoticeStore } from './notices';
import { SubmissionStore, type SubmissionRow } from './submissions';

describe('account stamp', () => {
  it('drops results of a signed-out or replaced account, keeps those of the same one', () => {
    const account = new AccountState();
    const anonymous = account.captureAccount();
    account.noteSignedInUser(42);
    expect(account.isCurrentAccount(anonymous)).toBe(true); // no id: only the epoch counts, and it did not move

    const as42 = account.captureAccount();
    account.noteSignedInUser(42);
    expect(account.isCurrentAccount(as42)).toBe(true);

    account.noteSignedInUser(7); // another user: the state of 42 is reset first
    expect(account.isCurrentAccount(as42)).toBe(false);
    expect(account.isCurrentAccount(anonymous)).toBe(false);

    const as7 = account.captureAccount();
    account.resetAccountState();
    expect(account.currentUserId).toBeNull();
    expect(account.isCurrentAccount(as7)).toBe(false);
  });

  it('empties the stores before the screens, runs every hook even when one throws, and no more once unregistered', () => {
    const calls: string[] = [];
    const account = new AccountState(() => calls.push('stores'));
    account.onAccountReset(() => {
      throw new Error('broken screen');
    });
    const off = account.onAccountReset(() => calls.push('screen'));
    // A store registered after the screens' hooks is still emptied before them.
    account.forgetWithAccount(() => calls.push('uploads'));
    account.noteSignedInUser(null);
    expect(calls).toEqual([]);
    account.resetAccountState();
    off();
    account.resetAccountState();
    expect(calls).toEqual(['stores', 'uploads', 'screen', 'stores', 'uploads']);
  });
});

describe('notice store', () => {
  it('keeps the newest 50 and forgets only account notices with the account', () => {
    const store = new NoticeStore(() => 1000);
    store.pushNotification('machine', 'machine');
    for (let i = 0; i < 55; i++) store.pushNotification(`job ${i}`);
    expect(store.notifications).toHaveLength(50);
    expect(store.notifications[0]).toEqual({ id: 56, text: 'job 54', ts: 1000 });
    store.pushNotification('update', 'machine');
    store.forgetAccount();
    expect(store.notifications).toEqual([{ id: 57, text: 'update', ts: 1000, machine: true }]);
  });
});

describe('submission store', () => {
  const row = (submissionId: string, seq: number, state = 'received'): SubmissionRow => ({ submissionId, seq, state });

  it('applies only newer rows, stamping each arrival', () => {
    const store = new SubmissionStore();
    expect(store.apply(row('a', 2))).toBe(true);
    expect(store.apply(row('a', 2, 'uploading'))).toBe(false);
    expect(store.apply(row('a', 1))).toBe(false);
    expect(store.apply(row('a', 3, 'uploading'))).toBe(true);
    expect(store.rows.get('a')?.state).toBe('uploading');
    expect(store.arrived.get('a')).toBe(2);
  });

  it('replaceAll keeps the later seq, and keeps unlisted rows only when they arrived after the listing began', () => {
    const store = new SubmissionStore();
    store.apply(row('old', 1));
    store.apply(row('both', 5, 'uploading'));
    const since = store.arrivalMark;
    store.apply(row('fresh', 1));

    store.replaceAll([row('both', 4), row('listed', 2)], since);

    expect([...store.rows.keys()].sort()).toEqual(['both', 'fresh', 'listed']);
    expect(store.rows.get('both')?.seq).toBe(5);
    expect(store.arrived.get('both')).toBe(2);
    expect(store.arrived.get('fresh')).toBe(3);
    expect(store.arrived.has('listed')).toBe(false);
  });
});
