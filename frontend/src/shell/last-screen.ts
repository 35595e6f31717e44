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
