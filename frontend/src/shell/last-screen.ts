// The page-wide "read the last screen" flag: set at start and by the v2 sign-in screen, cleared by the v2 chrome
// once it has asked where the user left off.
let flag = true;

export function setReadLastScreen(): void {
  flag = true;
}

export function takeReadLastScreen(): boolean {
  const was = flag;
  flag = false;
  return was;
}

export function peekReadLastScreen(): boolean {
  return flag;
}

// The back end runs commands side by side, so two writes sent at once may land in either order and leave an older
// screen stored. Each write is sent once the one before it has settled; a failed write is dropped.
let writing: Promise<void> = Promise.resolve();

/** Stores `path` as the last screen after every earlier write, through `send`. */
export function rememberScreen(path: string, send: (path: string) => Promise<unknown>): Promise<void> {
  writing = writing.then(
    () => send(path).then(
      () => {},
      () => {},
    ),
  );
  return writing;
}
