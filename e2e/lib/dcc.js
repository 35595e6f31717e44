// The 3D applications a test machine has, as the client's DCC scan sees them: program files under the machine's
// file-system root (makeMachine's `dcc.root`), processes in its /proc-like folder (`dcc.proc`), and the plug-in
// bundles the service double's registry publishes.
import { execFileSync } from 'node:child_process';
import { chmodSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';

/** The vendors' default Linux installs, by the program file the scan looks for under the root. */
export const installs = {
  maya: (year) => `usr/autodesk/maya${year}/bin/maya`,
  houdini: (build) => `opt/hfs${build}/bin/houdini`,
  blender: (version) => `opt/blender-${version}-linux-x64/blender`,
};

/** Writes an executable stand-in for a 3D application's program at `relative` under the machine's root. */
export function installApp(machine, relative) {
  const program = join(machine.dcc.root, relative);
  mkdirSync(dirname(program), { recursive: true });
  writeFileSync(program, '#!/bin/sh\n');
  chmodSync(program, 0o755);
  return program;
}

/** `name` runs as process `pid`, as far as the client can tell. */
export function runProcess(machine, pid, name) {
  mkdirSync(join(machine.dcc.proc, String(pid)), { recursive: true });
  writeFileSync(join(machine.dcc.proc, String(pid), 'comm'), `${name}\n`);
}

export function endProcess(machine, pid) {
  rmSync(join(machine.dcc.proc, String(pid)), { recursive: true, force: true });
}

// Maya's archive holds the module folder itself; the other applications' archives hold the plug-in folder's files.
const ARCHIVE_ROOT = { maya: 'VelmoraSubmit-maya/' };

/** A small release: the files that land in the plug-in folder. */
export const releaseFiles = (name) => ({
  [`scripts/${name}.py`]: `print('${name} ok')\n`,
  'icons/README.txt': '',
});

/**
 * Zips `files` as a release of the plug-in for the registry key `dcc` ("maya", "blender", "houdini", "c4d") and
 * makes it the registry's latest `version`. The client keeps the registry's answer for ten minutes: publish before
 * it starts.
 */
export async function publishBundle(farm, folder, dcc, version, files = releaseFiles(`vlx_${dcc}`)) {
  const zip = join(folder, `${dcc}-${version}.zip`);
  const named = Object.fromEntries(Object.entries(files).map(([name, body]) => [`${ARCHIVE_ROOT[dcc] ?? ''}${name}`, body]));
  execFileSync(
    'python3',
    ['-c', 'import json,sys,zipfile\nwith zipfile.ZipFile(sys.argv[1],"w",zipfile.ZIP_DEFLATED) as z:\n  for n,b in sorted(json.loads(sys.argv[2]).items()): z.writestr(n,b)\n', zip, JSON.stringify(named)],
    { stdio: ['ignore', 'ignore', 'inherit'] },
  );
  return farm.control('plugin-bundle', { dcc, latest_version: version, file: zip });
}

/** The registry answers for `dcc`, but nothing is published there (a 200 without a release, not a 404). */
export const publishNothing = (farm, dcc) => farm.control('plugins', { [dcc]: {} });
