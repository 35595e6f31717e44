import { describe, expect, it } from 'vitest';

import { IpcClient, type Delivery } from '../ipc';
import { setDefaultClientFactory } from '../ipc/client';
import { guardPageDrops, onFileDrop, readDrop, splitDrop, type FileDrop } from './drops';

describe('drops', () => {
  it.each([
    ['enter', { paths: ['/a', 3, '', '/b'], position: { x: 4, y: 5 } }, { kind: 'enter', paths: ['/a', '/b'], position: { x: 4, y: 5 } }],
    ['over', { position: { x: 1, y: 'no' } }, { kind: 'over', paths: [] }],
    ['leave', null, { kind: 'leave', paths: [] }],
    ['drop', { paths: ['/home/u/scene'] }, { kind: 'drop', paths: ['/home/u/scene'] }],
    ['drop', { paths: [] }, null],
    ['drop', 'text', null],
  ] as const)('%s %j', (kind, payload, want) => expect(readDrop(kind, payload)).toEqual(want));

  it('hands the shell’s drag events to every subscriber until it stops', async () => {
    let delivery!: Delivery;
    setDefaultClientFactory(
      () =>
        new IpcClient((d) => {
          delivery = d;
          return { call: async () => null, ready: async () => {} };
        }),
    );
    const seen: FileDrop[] = [];
    const stop = onFileDrop((d) => seen.push(d));
    await new Promise((r) => setTimeout(r, 0));
    delivery.event('drag-enter', { paths: ['/x/a.png'] });
    delivery.event('drag-drop', { paths: ['/x/a.png'] });
    stop();
    delivery.event('drag-drop', { paths: ['/x/b.png'] });
    expect(seen).toEqual([
      { kind: 'enter', paths: ['/x/a.png'] },
      { kind: 'drop', paths: ['/x/a.png'] },
    ]);
  });

  it('cancels the page’s own handling of a dragged file, and leaves other drags alone', () => {
    const listeners = new Map<string, (e: unknown) => void>();
    guardPageDrops({ addEventListener: (type: string, fn: (e: unknown) => void) => void listeners.set(type, fn) } as never);
    const event = (type: string, types: string[]) => {
      const e = { type, dataTransfer: { types, dropEffect: 'copy' }, prevented: false, preventDefault() { this.prevented = true; } };
      listeners.get(type)?.(e);
      return e;
    };
    expect(event('drop', ['Files']).prevented).toBe(true);
    expect(event('dragover', ['text/uri-list'])).toMatchObject({ prevented: true, dataTransfer: { dropEffect: 'none' } });
    expect(event('drop', ['text/plain']).prevented).toBe(false);
  });

  it('splits dropped paths into files and folders, and gives up quietly when the back end refuses them', async () => {
    const asked: unknown[] = [];
    const answer = async <T,>(name: string, args: Record<string, unknown>) => {
      asked.push({ name, args });
      return [
        { path: '/home/u/shot', isDir: true },
        { path: '/home/u/a.png', isDir: false },
        { path: '/gone', isDir: false },
        { path: 7 },
      ] as T;
    };
    expect(await splitDrop(['/home/u/shot', '/home/u/a.png', '/gone'], answer)).toEqual({ files: ['/home/u/a.png', '/gone'], dirs: ['/home/u/shot'] });
    expect(asked).toEqual([{ name: 'local_paths_kind', args: { paths: ['/home/u/shot', '/home/u/a.png', '/gone'] } }]);
    const refuse = () => Promise.reject({ code: 'uploads.too-many-paths', message: '10001 paths dropped (at most 10000)' });
    expect(await splitDrop(['/a'], refuse)).toBeNull();
  });
});
