import { describe, expect, it } from 'vitest';

import { browserTransport, readShellToken, type BrowserWindow } from './browser';
import { IpcClient } from './client';
import { SseParser } from './sse';

const ORIGIN = 'http://127.0.0.1:40123';
const TOKEN = 'c0ffee';

interface Request {
  url: string;
  init: RequestInit;
}

// A browser window whose fetch plays the browser shell: commands answered by `answer`, the event stream held open
// and fed by the test.
function browserShell(answer: (name: string, body: unknown) => Response, opts: { streamStatus?: number } = {}) {
  const requests: Request[] = [];
  const encoder = new TextEncoder();
  let feed!: ReadableStreamDefaultController<Uint8Array>;
  let openStream!: () => void;
  const streamAsked = new Promise<void>((resolve) => (openStream = resolve));
  let release!: () => void;
  const held = new Promise<void>((resolve) => (release = resolve));

  const win: BrowserWindow = {
    location: { origin: ORIGIN, hash: '', pathname: '/', search: '' },
    setTimeout: () => 0,
    fetch: (async (input: RequestInfo | URL, init: RequestInit = {}) => {
      const url = String(input);
      requests.push({ url, init });
      if (url === `${ORIGIN}/ipc/events`) {
        openStream();
        await held; // the test decides when the stream's answer arrives
        if (opts.streamStatus) return new Response('forbidden', { status: opts.streamStatus });
        const body = new ReadableStream<Uint8Array>({ start: (c) => void (feed = c) });
        return new Response(body, { status: 200, headers: { 'content-type': 'text/event-stream' } });
      }
      const name = decodeURIComponent(url.slice(`${ORIGIN}/ipc/`.length));
      return answer(name, JSON.parse(String(init.body)));
    }) as typeof fetch,
  };
  const client = new IpcClient((delivery) => browserTransport(win, delivery, { token: TOKEN }));
  const send = (text: string) => feed.enqueue(encoder.encode(text));
  return { client, requests, send, streamAsked, release };
}

const json = (value: unknown, status = 200) => new Response(JSON.stringify(value), { status });
const tick = () => new Promise((resolve) => setTimeout(resolve, 0));

describe('browser shell transport', () => {
  it('POSTs to /ipc/<name> on the origin with the token header, once the event stream answered', async () => {
    const shell = browserShell(() => json('linux'));
    const call = shell.client.invoke('os_platform');
    await shell.streamAsked;
    await tick();
    expect(shell.requests.map((r) => r.url)).toEqual([`${ORIGIN}/ipc/events`]); // no call before the stream
    shell.release();
    await expect(call).resolves.toBe('linux');

    const [stream, post] = shell.requests;
    expect(new Headers(stream.init.headers).get('x-vlx-shell-token')).toBe(TOKEN);
    expect(post.url).toBe(`${ORIGIN}/ipc/os_platform`);
    expect(post.init.method).toBe('POST');
    expect(new Headers(post.init.headers).get('x-vlx-shell-token')).toBe(TOKEN);
    expect(post.init.body).toBe('{}');
  });

  it('names the page on its stream and its calls, and a reloaded page by another name', async () => {
    const page = (shell: ReturnType<typeof browserShell>) =>
      shell.requests.map((r) => new Headers(r.init.headers).get('x-vlx-page'));
    const first = browserShell(() => json(null));
    first.release();
    await first.client.invoke('os_platform');
    const reloaded = browserShell(() => json(null));
    reloaded.release();
    await reloaded.client.invoke('os_platform');

    const [stream, call] = page(first);
    expect(stream).toMatch(/^[0-9a-f]{32}$/);
    expect(call).toBe(stream);
    expect(page(reloaded)).toEqual([expect.stringMatching(/^[0-9a-f]{32}$/), page(reloaded)[0]]);
    expect(page(reloaded)[0]).not.toBe(stream);
  });

  it.each([
    ['400 with a command error', json({ code: 'settings.invalid', message: 'bad' }, 400), { code: 'settings.invalid', message: 'bad' }],
    ['400 with a plain text rejection', json('Command nope not found', 400), 'Command nope not found'],
    ['403 for a wrong token', new Response('forbidden', { status: 403 }), 'HTTP 403: forbidden'],
  ])('rejects on %s', async (_label, response, expected) => {
    const shell = browserShell(() => response);
    shell.release();
    await expect(shell.client.invoke('nope')).rejects.toEqual(expected);
  });

  it('still sends calls when the event stream is refused', async () => {
    const shell = browserShell(() => json(null), { streamStatus: 403 });
    shell.release();
    await expect(shell.client.invoke('last_screen_set', { path: '/jobs' })).resolves.toBeNull();
  });

  it('delivers events and channel frames from the stream, in order, across chunk boundaries', async () => {
    const shell = browserShell(() => json(null));
    shell.release();
    const seen: unknown[] = [];
    await shell.client.listen('lifecycle-navigate', (e) => seen.push(['event', e.payload]));
    const ch = shell.client.channel((m) => seen.push(['progress', m]));
    await shell.client.invoke('enumerate_dir_files', { dir: '/tmp', onScan: ch });

    const records =
      `: keep-alive\n\n` +
      `event: channel\ndata: {"id":${ch.id},"index":1,"message":"second"}\n\n` +
      `event: event\r\ndata: {"event":"lifecycle-navigate","payload":"/spaces"}\r\n\r\n` +
      `event: channel\ndata: {"id":${ch.id},"index":0,"message":"first"}\n\n` +
      `event: channel\ndata: {"id":${ch.id},"index":2,"end":true}\n\n` +
      `event: channel\ndata: {"id":${ch.id},"index":2,"message":"after the end"}\n\n`;
    // Cut the stream at awkward places: inside a record, between "\r" and "\n".
    for (const piece of [records.slice(0, 40), records.slice(40, 130), records.slice(130)]) {
      shell.send(piece);
      await tick();
    }
    await tick();
    expect(seen).toEqual([
      ['event', '/spaces'],
      ['progress', 'first'],
      ['progress', 'second'],
    ]);
  });
});

describe('shell token', () => {
  function pageAt(hash: string) {
    const stored = new Map<string, string>();
    const replaced: string[] = [];
    const win: BrowserWindow = {
      location: { origin: ORIGIN, hash, pathname: '/jobs', search: '?ui=v2' },
      fetch: (() => Promise.reject(new Error('unused'))) as typeof fetch,
      setTimeout: () => 0,
      sessionStorage: { getItem: (k) => stored.get(k) ?? null, setItem: (k, v) => void stored.set(k, v) },
      history: { state: null, replaceState: (_s, _t, url) => void replaced.push(String(url)) },
    };
    return { win, stored, replaced };
  }

  it('comes from the fragment, leaves the address bar and survives a reload of the tab', () => {
    const first = pageAt(`#token=${TOKEN}`);
    expect(readShellToken(first.win)).toBe(TOKEN);
    expect(first.replaced).toEqual(['/jobs?ui=v2']);

    const reload = pageAt('');
    reload.stored.set('vlx.shell.token', TOKEN);
    expect(readShellToken(reload.win)).toBe(TOKEN);
    expect(readShellToken(pageAt('').win)).toBe('');
  });
});

describe('SseParser', () => {
  it('joins data lines and splits CR, LF and CRLF alike', () => {
    const parser = new SseParser();
    const out = [
      ...parser.push('event: a\rdata: 1\r'),
      ...parser.push('\ndata:2\r\n\r'),
      ...parser.push('\ndata: plain\n\n'),
    ];
    expect(out).toEqual([
      { type: 'a', data: '1\n2' },
      { type: 'message', data: 'plain' },
    ]);
  });
});
