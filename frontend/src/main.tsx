import { render } from 'preact';

import { boot, documentLang, type BootState } from './boot';
import { defaultClient, installWindowClient } from './ipc';
import './styles/main.css';

function Shell({ state }: { state: BootState | undefined }) {
  return (
    <main class="boot" aria-busy={state === undefined}>
      <h1 class="boot__name">Velmora</h1>
    </main>
  );
}

const root = document.getElementById('root');
if (root) {
  render(<Shell state={undefined} />, root);
  installWindowClient(window);
  const client = defaultClient();
  void boot(client).then((state) => {
    const html = document.documentElement;
    if (state.tree === 'v2') {
      html.setAttribute('data-ui', 'v2');
      html.lang = documentLang(state.locale);
    } else {
      html.removeAttribute('data-ui');
    }
    // What the start decided, for the browser tests until the screens exist to show it.
    html.dataset.boot = 'done';
    if (state.screen) html.dataset.screen = state.screen;
    render(<Shell state={state} />, root);
  });
}
