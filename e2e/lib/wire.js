// The browser shell's page wire as a test speaks it without a page: calls with the token the shell put in the page
// address, and the one server-sent stream of events and channel frames, so a test can see exactly what a page
// would be given.
const TOKEN_HEADER = 'x-vlx-shell-token';

export function openWire(client) {
  const token = new URLSearchParams(new URL(client.url).hash.slice(1)).get('token');
  const headers = { [TOKEN_HEADER]: token };
  const events = [];
  const channels = new Map();
  const abort = new AbortController();

  const record = (type, data) => {
    const frame = JSON.parse(data);
    if (type === 'event') events.push(frame);
    if (type === 'channel') {
      if (!channels.has(frame.id)) channels.set(frame.id, []);
      const { id, ...rest } = frame;
      channels.get(id).push(rest);
    }
  };

  // Resolves once the stream's headers are in: nothing a later call sends can be missed.
  const listening = fetch(`${client.origin}/ipc/events`, {
    headers: { ...headers, accept: 'text/event-stream' },
    signal: abort.signal,
  }).then((response) => {
    if (!response.ok) throw new Error(`event stream: HTTP ${response.status}`);
    void (async () => {
      const decoder = new TextDecoder();
      let buffered = '';
      try {
        for await (const chunk of response.body) {
          buffered += decoder.decode(chunk, { stream: true });
          let end;
          while ((end = buffered.indexOf('\n\n')) >= 0) {
            const block = buffered.slice(0, end);
            buffered = buffered.slice(end + 2);
            let type = 'message';
            const data = [];
            for (const line of block.split('\n')) {
              if (line.startsWith('event:')) type = line.slice(6).trim();
              else if (line.startsWith('data:')) data.push(line.slice(5).replace(/^ /, ''));
            }
            if (data.length > 0) record(type, data.join('\n'));
          }
        }
      } catch {
        // closed by the test, or the client ended
      }
    })();
  });
  // A wire closed before its stream is up (a test that never made a call on it) aborts the stream's request: that
  // rejection is the close the test asked for, not a fault, and nobody awaits it. Any other failure of the stream
  // still surfaces, here as an unhandled rejection and in every call as the error it awaits.
  listening.catch((error) => {
    if (!abort.signal.aborted) throw error;
  });

  return {
    token,
    listening,
    events,
    /** The frames of a channel so far: {index, message} and at last {index, end: true}. */
    frames: (id) => channels.get(id) ?? [],
    /** POSTs a call; resolves with {ok, value} as the page's command library would see it. */
    async call(name, args = {}) {
      await listening;
      const response = await fetch(`${client.origin}/ipc/${encodeURIComponent(name)}`, {
        method: 'POST',
        headers: { ...headers, 'content-type': 'application/json' },
        body: JSON.stringify(args),
      });
      const text = await response.text();
      if (response.status !== 200 && response.status !== 400) throw new Error(`${name}: HTTP ${response.status} ${text}`);
      return { ok: response.status === 200, value: text === '' ? null : JSON.parse(text) };
    },
    /** A /__test/ route of the e2e build. */
    async test(path, body) {
      const response = await fetch(`${client.origin}/__test/${path}`, {
        method: body === undefined ? 'GET' : 'POST',
        headers: { ...headers, 'content-type': 'application/json' },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      if (!response.ok) throw new Error(`__test/${path}: HTTP ${response.status}`);
      return response.json();
    },
    close: () => abort.abort(),
  };
}
