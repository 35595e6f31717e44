import { render } from 'preact';

import { chooseTree } from './boot';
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
  const shown = await startTree(await chooseTree(client));
  render(<RouterHost start={shown} client={client} />, root);
}

const root = document.getElementById('root');
if (root) void start(root);
