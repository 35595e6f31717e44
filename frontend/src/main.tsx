import { render } from 'preact';

import { chooseTree } from './boot';
import { askLocale, prepareLocale } from './i18n/provider';
import { defaultClient, installWindowClient } from './ipc';
import { startDismissals } from './legacy/dismissals';
import { guardPageDrops } from './shell/drops';
import { installV2Styles, RouterHost, startTree } from './shell/host';
import './styles/fonts.css';
import './styles/main.css';
import v2StylesUrl from './v2/styles.css?url';

async function start(root: HTMLElement): Promise<void> {
  installWindowClient(window);
  guardPageDrops(window);
  startDismissals(window.localStorage, window.sessionStorage);
  installV2Styles(v2StylesUrl);
  const client = defaultClient();
  // The language is asked beside the tree, and a v2 page fetches its catalogue beside the tree's script.
  const locale = askLocale(client);
  const tree = await chooseTree(client);
  if (tree === 'v2') prepareLocale(locale);
  const shown = await startTree(tree);
  render(<RouterHost start={shown} client={client} />, root);
}

const root = document.getElementById('root');
if (root) void start(root);
