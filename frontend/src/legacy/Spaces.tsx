// The legacy storage space screen (/spaces): the same folder-by-folder browsing in fixed English, items in the
// service's order, with create, delete (confirmed), upload through the page's task list and folder downloads on the
// legacy download screen.
import type { ComponentChildren } from 'preact';
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { ChevronDown, ChevronUp, Download, File, Folder as FolderIcon, X } from 'lucide-preact';

import { invoke, isCmdError } from '../ipc';
import { formatBytes } from '../shell/format';
import { pick, pickFolder } from '../shell/picker';
import { osPlatform } from '../shell/platform';
import { useRouter, useSearchParam } from '../shell/router';
import { browsePath, canOpen, folderHref, folderPrefix, joinPath, normaliseFolderInput, segmentsOf, spaceRoot, toNodes, type SpaceNode } from '../spaces/rules';
import { uploadStore } from '../spaces/upload-bridge';

const RECOMMENDATION = 'We strongly recommend using our 3D software plugins to Submit render jobs to Velmora. However, you can package it yourself and upload it to Velmora.';

type Listing = { state: 'loading' } | { state: 'list'; nodes: SpaceNode[]; more: boolean; loadingMore: boolean; moreError: string } | { state: 'error'; text: string };

const messageOf = (e: unknown, fallback: string) => (isCmdError(e) && e.message ? e.message : fallback);

/** Legacy sizes: "—" for nothing, else powers of 1024 with one decimal above bytes. */
export const legacySize = (n: number | undefined) => (!n || n <= 0 ? '—' : formatBytes(n));

const FOCUSABLE = 'button:not(:disabled), a[href], input:not(:disabled), [tabindex]:not([tabindex="-1"])';

function Dialog({ id, title, onClose, locked, children }: { id: string; title: string; onClose: () => void; locked?: boolean; children: ComponentChildren }) {
  const ref = useRef<HTMLDialogElement>(null);
  useLayoutEffect(() => {
    const dialog = ref.current;
    if (!dialog) return;
    const opener = document.activeElement as HTMLElement | null;
    dialog.showModal();
    dialog.querySelector<HTMLElement>('input, ' + FOCUSABLE)?.focus();
    return () => {
      if (dialog.open) dialog.close();
      if (opener?.isConnected) opener.focus();
    };
  }, []);
  return (
    <dialog
      ref={ref}
      class="legacy-about legacy-spaces__dialog"
      aria-labelledby={id}
      onCancel={(e) => {
        e.preventDefault();
        if (!locked) onClose();
      }}
    >
      <h2 id={id}>{title}</h2>
      {children}
    </dialog>
  );
}

export function LegacySpaces() {
  const router = useRouter();
  const path = browsePath(useSearchParam('path'));
  const [root, setRoot] = useState<string | null>(null);
  const [platform, setPlatform] = useState('windows');
  useEffect(() => {
    invoke<{ space_prefix?: unknown } | null>('auth_current_user').then(
      (u) => (u && typeof u.space_prefix === 'string' ? setRoot(spaceRoot(u.space_prefix)) : router.navigate('/login', { replace: true })),
      () => router.navigate('/login', { replace: true }),
    );
    void osPlatform().then((p) => setPlatform(p === 'macos' ? 'macos' : p === 'linux' ? 'linux' : 'windows'));
  }, []);
  return <Folder key={path} path={path} root={root} platform={platform} />;
}

function Folder({ path, root, platform }: { path: string; root: string | null; platform: string }) {
  const router = useRouter();
  const [listing, setListing] = useState<Listing>({ state: 'loading' });
  const [banner, setBanner] = useState(true);
  const [grid, setGrid] = useState(true);
  const [search, setSearch] = useState('');
  const [dialog, setDialog] = useState<'upload' | 'create' | SpaceNode | null>(null);
  const request = useRef(0);
  const cursor = useRef<string | null>(null);
  const prefix = root === null ? null : folderPrefix(root, path);

  const load = async () => {
    if (prefix === null) return;
    const mine = ++request.current;
    setListing({ state: 'loading' });
    try {
      const answer = await invoke<{ entries?: unknown; next_cursor?: unknown }>('spaces_list', { prefix, cursor: null });
      if (mine !== request.current) return;
      cursor.current = typeof answer?.next_cursor === 'string' && answer.next_cursor ? answer.next_cursor : null;
      setListing({ state: 'list', nodes: toNodes(answer?.entries, root!, path), more: cursor.current !== null, loadingMore: false, moreError: '' });
    } catch (e) {
      if (mine !== request.current) return;
      const code = isCmdError(e) ? e.code : '';
      if (code === 'auth.expired') router.navigate('/login', { replace: true });
      else if (code === 'aws.sts-unsupported-provider') setListing({ state: 'error', text: "Browsing isn't available for this workspace type (FTP / desktop cloud). Use the web app." });
      else setListing({ state: 'error', text: messageOf(e, 'Could not load your VLXSpaces.') });
    }
  };

  const loadMore = async () => {
    if (listing.state !== 'list' || listing.loadingMore || cursor.current === null || prefix === null) return;
    const mine = request.current;
    setListing({ ...listing, loadingMore: true, moreError: '' });
    try {
      const answer = await invoke<{ entries?: unknown; next_cursor?: unknown }>('spaces_list', { prefix, cursor: cursor.current });
      if (mine !== request.current) return;
      cursor.current = typeof answer?.next_cursor === 'string' && answer.next_cursor ? answer.next_cursor : null;
      setListing((l) => (l.state === 'list' ? { ...l, nodes: [...l.nodes, ...toNodes(answer?.entries, root!, path)], more: cursor.current !== null, loadingMore: false } : l));
    } catch (e) {
      if (mine === request.current) setListing((l) => (l.state === 'list' ? { ...l, loadingMore: false, moreError: messageOf(e, 'Could not load more.') } : l));
    }
  };

  useEffect(() => {
    void load();
  }, [prefix]);

  const q = search.trim().toLowerCase();
  const nodes = listing.state === 'list' ? listing.nodes : [];
  const shown = q ? nodes.filter((n) => n.name.toLowerCase().includes(q)) : nodes;
  const segs = segmentsOf(path);

  const beginUpload = async (folders: boolean, keepLocal: boolean) => {
    const picked = await pick(folders ? { directory: true, multiple: true, title: 'Add folders to upload' } : { multiple: true, title: 'Add files to upload' });
    setDialog(null);
    if (!picked) return;
    uploadStore.beginUpload({ files: folders ? [] : picked, dirs: folders ? picked : [], platform, simulate: platform === 'windows' && keepLocal, browsePrefix: path });
  };

  return (
    <section class="legacy-spaces" aria-labelledby="legacy-spaces-title">
      <h1 id="legacy-spaces-title" class="legacy-sr-only">
        VLXSpaces
      </h1>
      <div class="legacy-spaces__banner">
        {banner ? <p>{RECOMMENDATION}</p> : null}
        <button type="button" class="legacy-icon-button" aria-expanded={banner} aria-label="Hide recommendation" onClick={() => setBanner(!banner)}>
          {banner ? <ChevronUp size={16} aria-hidden="true" /> : <ChevronDown size={16} aria-hidden="true" />}
        </button>
      </div>
      <div class="legacy-spaces__toolbar">
        <button type="button" class="legacy-button legacy-button--primary" onClick={() => setDialog('upload')}>
          Upload
        </button>
        <button type="button" class="legacy-button" onClick={() => setDialog('create')}>
          Create Folder
        </button>
        <div
          class="legacy-spaces__zone"
          role="button"
          tabIndex={0}
          onClick={() => setDialog('upload')}
          onKeyDown={(e) => {
            if (e.key === 'Enter' || e.key === ' ') {
              e.preventDefault();
              setDialog('upload');
            }
          }}
        >
          or drag and drop files and folders you want to upload here
        </div>
        <button type="button" class="legacy-button" onClick={() => setGrid(!grid)}>
          {grid ? 'Switch to list view' : 'Switch to grid view'}
        </button>
        <label class="legacy-field legacy-spaces__search">
          <span class="legacy-sr-only">Search file…</span>
          <input type="search" placeholder="Search file…" value={search} onInput={(e) => setSearch((e.target as HTMLInputElement).value)} />
        </label>
      </div>
      <nav class="legacy-spaces__crumbs" aria-label="Folder path">
        {['Home', ...segs].map((seg, i, all) => {
          const to = segs.slice(0, i).join('/');
          return (
            <span key={i}>
              {i > 0 ? ' / ' : ''}
              {i === all.length - 1 ? (
                <strong aria-current="page">{seg}</strong>
              ) : (
                <a
                  class="legacy-link"
                  href={folderHref(to)}
                  onClick={(e) => {
                    e.preventDefault();
                    router.navigate(folderHref(to));
                  }}
                >
                  {seg}
                </a>
              )}
            </span>
          );
        })}
      </nav>
      {listing.state === 'loading' ? (
        <p class="legacy-placeholder" role="status">
          Loading…
        </p>
      ) : listing.state === 'error' ? (
        <p class="legacy-login__error" role="alert">
          {listing.text}
        </p>
      ) : nodes.length === 0 ? (
        <p>This folder is empty.</p>
      ) : (
        <ul class={grid ? 'legacy-spaces__items legacy-spaces__items--grid' : 'legacy-spaces__items'}>
          {shown.map((node) => (
            <li key={node.key} class="legacy-spaces__item" data-key={node.key}>
              {node.folder ? <FolderIcon size={16} aria-hidden="true" /> : <File size={16} aria-hidden="true" />}
              {node.folder && canOpen(node) ? (
                <a
                  class="legacy-link legacy-spaces__name"
                  href={folderHref(node.path)}
                  onClick={(e) => {
                    e.preventDefault();
                    router.navigate(folderHref(node.path));
                  }}
                >
                  {node.name}
                </a>
              ) : (
                <span class="legacy-spaces__name">{node.name}</span>
              )}
              {!grid ? (
                <>
                  <span>{node.folder ? '—' : legacySize(node.size)}</span>
                  <span>{node.modified !== undefined ? new Date(node.modified).toLocaleDateString() : ''}</span>
                </>
              ) : null}
              <span class="legacy-spaces__buttons">
                {node.folder ? (
                  <button
                    type="button"
                    class="legacy-icon-button"
                    aria-label={`Download ${node.name}`}
                    title={`Download ${node.name}`}
                    onClick={() => router.navigate(`/download?prefix=${encodeURIComponent(`${node.key.replace(/\/+$/, '')}/`)}&label=${encodeURIComponent(node.name)}`)}
                  >
                    <Download size={14} aria-hidden="true" />
                  </button>
                ) : null}
                <button type="button" class="legacy-icon-button" aria-label={`Delete ${node.name}`} title={`Delete ${node.name}`} onClick={() => setDialog(node)}>
                  <X size={14} aria-hidden="true" />
                </button>
              </span>
            </li>
          ))}
        </ul>
      )}
      {listing.state === 'list' ? (
        <footer class="legacy-spaces__footer">
          <span>
            {shown.length} item{shown.length === 1 ? '' : 's'}
          </span>
          {listing.more && q === '' ? (
            <button type="button" class="legacy-button" disabled={listing.loadingMore} onClick={() => void loadMore()}>
              {listing.loadingMore ? 'Loading…' : 'Load more'}
            </button>
          ) : null}
          {listing.moreError ? <span role="alert">{listing.moreError}</span> : null}
        </footer>
      ) : null}
      {dialog === 'upload' ? <UploadDialog platform={platform} onClose={() => setDialog(null)} onPick={(folders, keep) => void beginUpload(folders, keep)} /> : null}
      {dialog === 'create' ? (
        <CreateDialog
          path={path}
          onClose={() => setDialog(null)}
          onCreated={() => {
            setDialog(null);
            void load();
          }}
        />
      ) : null}
      {dialog !== null && typeof dialog === 'object' ? (
        <DeleteDialog
          node={dialog}
          onClose={() => setDialog(null)}
          onDeleted={() => {
            setDialog(null);
            void load();
          }}
        />
      ) : null}
    </section>
  );
}

function UploadDialog({ platform, onClose, onPick }: { platform: string; onClose: () => void; onPick: (folders: boolean, keepLocal: boolean) => void }) {
  const [keep, setKeep] = useState(true);
  const windows = platform === 'windows';
  return (
    <Dialog id="legacy-spaces-upload" title="Upload your assets" onClose={onClose}>
      <p>* Add the files and folders you want to upload to Velmora Farm</p>
      {windows ? (
        <>
          <p>
            * Auto keep local path is used to simulate an absolute path just like one on your local computer{' '}
            <button type="button" class="legacy-link" onClick={() => void invoke('open_external', { url: 'https://help.velmorafarm.com/en/articles/simulate-an-absolute-local-path' }).catch(() => {})}>
              (learn more)
            </button>
          </p>
          <label class="legacy-check">
            <input type="checkbox" checked={keep} onChange={(e) => setKeep((e.target as HTMLInputElement).checked)} /> Auto keep local path
          </label>
        </>
      ) : null}
      <div class="legacy-download__actions">
        <button type="button" class="legacy-button" onClick={() => onPick(false, windows && keep)}>
          ADD FILES
        </button>
        <button type="button" class="legacy-button legacy-button--primary" onClick={() => onPick(true, windows && keep)}>
          ADD FOLDERS
        </button>
      </div>
    </Dialog>
  );
}

function CreateDialog({ path, onClose, onCreated }: { path: string; onClose: () => void; onCreated: () => void }) {
  const router = useRouter();
  const [text, setText] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const name = normaliseFolderInput(text);
  const submit = async () => {
    if (name === '' || busy) return;
    setBusy(true);
    setError('');
    try {
      await invoke('spaces_create_folder', { relPath: joinPath(path, name) });
      onCreated();
    } catch (e) {
      setBusy(false);
      if (isCmdError(e) && e.code === 'auth.expired') router.navigate('/login', { replace: true });
      setError(messageOf(e, 'Could not create folder.'));
    }
  };
  return (
    <Dialog id="legacy-spaces-create" title="Create New Folder" onClose={onClose} locked={busy}>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          void submit();
        }}
      >
        <h3>Choose folder to simulate your local directory</h3>
        <p>To render with textures at an absolute local path, create the same folders here: the scene then finds them at that path on the farm.</p>
        <p>For example, textures in D:\projects\mybuilding\textures go in a folder typed as that path.</p>
        <p>A drive letter with ":" and folders separated by "/" or "\" are accepted; the colon is left out.</p>
        <label class="legacy-field">
          <span>Folder name or Path:</span>
          <div class="legacy-field__row">
            <input type="text" value={text} onInput={(e) => setText((e.target as HTMLInputElement).value)} />
            <button type="button" class="legacy-button" onClick={() => void pickFolder('Choose a local folder to simulate').then((p) => p && setText(p))}>
              Choose folder
            </button>
          </div>
        </label>
        <p>Examples: shots · D:\projects\mybuilding · /Users/me/projects/mybuilding</p>
        {error ? (
          <p class="legacy-login__error" role="alert">
            {error}
          </p>
        ) : null}
        <div class="legacy-download__actions">
          <button type="button" class="legacy-button" disabled={busy} onClick={onClose}>
            CANCEL
          </button>
          <button type="submit" class="legacy-button legacy-button--primary" disabled={name === '' || busy}>
            {busy ? 'CREATING…' : 'CREATE FOLDER'}
          </button>
        </div>
      </form>
    </Dialog>
  );
}

function DeleteDialog({ node, onClose, onDeleted }: { node: SpaceNode; onClose: () => void; onDeleted: () => void }) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const remove = async () => {
    setBusy(true);
    setError('');
    try {
      await invoke('spaces_delete', { key: node.folder ? `${node.key.replace(/\/+$/, '')}/` : node.key });
      onDeleted();
    } catch (e) {
      setBusy(false);
      setError(messageOf(e, 'Could not delete. Please try again.'));
    }
  };
  return (
    <Dialog id="legacy-spaces-delete" title={`Delete ${node.folder ? 'folder' : 'file'}?`} onClose={onClose} locked={busy}>
      <p>
        {node.folder ? (
          <>
            Delete the folder <strong>{node.name}</strong> and <strong>everything inside it</strong>?
          </>
        ) : (
          <>
            Delete <strong>{node.name}</strong> from your VLXSpaces?
          </>
        )}
      </p>
      <p>This can’t be undone.</p>
      {error ? (
        <p class="legacy-login__error" role="alert">
          {error}
        </p>
      ) : null}
      <div class="legacy-download__actions">
        <button type="button" class="legacy-button" disabled={busy} onClick={onClose}>
          CANCEL
        </button>
        <button type="button" class="legacy-button legacy-button--primary" disabled={busy} onClick={() => void remove()}>
          {busy ? 'DELETING…' : 'DELETE'}
        </button>
      </div>
    </Dialog>
  );
}
