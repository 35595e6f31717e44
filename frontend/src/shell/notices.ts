// The page's list of notices (newest first): account notices are forgotten with the account, machine notices stay.
import { Signal } from './store';

export const MAX_NOTIFICATIONS = 50;

export interface Notification {
  id: number;
  text: string;
  ts: number;
  machine?: true;
}

export type NoticeOrigin = 'account' | 'machine';

export class NoticeStore extends Signal {
  notifications: Notification[] = [];
  private nextId = 1;

  constructor(private readonly now: () => number = Date.now) {
    super();
  }

  pushNotification(text: string, origin: NoticeOrigin = 'account'): void {
    const entry: Notification = { id: this.nextId++, text, ts: this.now() };
    if (origin === 'machine') entry.machine = true;
    this.notifications = [entry, ...this.notifications].slice(0, MAX_NOTIFICATIONS);
    this.changed();
  }

  clearNotifications(): void {
    this.notifications = [];
    this.changed();
  }

  forgetAccount(): void {
    this.notifications = this.notifications.filter((n) => n.machine);
    this.changed();
  }
}

export const noticeStore = new NoticeStore();
