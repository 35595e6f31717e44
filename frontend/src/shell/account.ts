// Which account the page's data belongs to. Every asynchronous result that belongs to an account captures the
// stamp first and is dropped when the stamp is no longer current (the user signed out or another one signed in).
import { noticeStore } from './notices';
import { Signal } from './store';
import { submissionStore } from './submissions';

export interface AccountStamp {
  epoch: number;
  id: number | null;
}

export type ResetHook = () => void;

export class AccountState extends Signal {
  private epoch = 0;
  private userId: number | null = null;
  private readonly hooks = new Set<ResetHook>();
  private readonly stores: ResetHook[] = [];

  /** `forget` runs first on every reset: the stores every page has (notices, submissions). */
  constructor(private readonly forget: ResetHook = () => {}) {
    super();
  }

  get currentUserId(): number | null {
    return this.userId;
  }

  resetAccountState(): void {
    this.epoch += 1;
    this.userId = null;
    this.forget();
    for (const store of this.stores) store();
    for (const hook of [...this.hooks]) {
      try {
        hook();
      } catch {
        // A screen's own clean-up must not keep the others from theirs.
      }
    }
    this.changed();
  }

  noteSignedInUser(id: number | null | undefined): void {
    if (id === null || id === undefined) return;
    if (this.userId !== null && this.userId !== id) this.resetAccountState();
    this.userId = id;
    this.changed();
  }

  captureAccount(): AccountStamp {
    return { epoch: this.epoch, id: this.userId };
  }

  isCurrentAccount(stamp: AccountStamp): boolean {
    return stamp.id !== null ? stamp.id === this.userId : stamp.epoch === this.epoch;
  }

  /**
   * A page-wide store that lives above this module (it captures the account itself) and empties with it: on every
   * reset it is emptied after `forget`'s stores, before the screens' hooks run.
   */
  forgetWithAccount(store: ResetHook): void {
    this.stores.push(store);
  }

  /** Registers a callback run on every reset; the returned function unregisters it. */
  onAccountReset(hook: ResetHook): () => void {
    this.hooks.add(hook);
    return () => void this.hooks.delete(hook);
  }
}

export const account = new AccountState(() => {
  noticeStore.forgetAccount();
  submissionStore.reset();
});

export const resetAccountState = () => account.resetAccountState();
export const noteSignedInUser = (id: number | null | undefined) => account.noteSignedInUser(id);
export const captureAccount = () => account.captureAccount();
export const isCurrentAccount = (stamp: AccountStamp) => account.isCurrentAccount(stamp);
export const onAccountReset = (hook: ResetHook) => account.onAccountReset(hook);
