// What the shell needs of the page's upload tasks: whether one is busy (the connectivity check stands aside
// then) and the paused flag the tray sets. The task list itself comes with the upload screens.
import { Signal } from './store';

export class UploadTasks extends Signal {
  paused = false;
  private active = 0;

  setPaused(paused: boolean): void {
    this.paused = paused;
    this.changed();
  }

  /** True while any task is scanning, preparing or uploading. */
  anyActive(): boolean {
    return this.active > 0;
  }

  forgetAccount(): void {
    this.changed();
  }
}

export const uploadTasks = new UploadTasks();
