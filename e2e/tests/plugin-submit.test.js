// The legacy plug-in submission panel (/plugin-submit/<id>) with a plug-in played by the test: it leaves its
// analysis and scene description in the data folder, the panel shows them, and the panel's requests ("revalidate",
// "apply_confirm") are collected over the bridge exactly as the plug-in polls for them. Nothing in the client
// navigates to the panel, so the test sends the window there, signed in with a legacy account.
import assert from 'node:assert/strict';
import { existsSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { dataDirOf, fakePlugin } from '../lib/bridge.js';
import { eventually, expect, expectFocusOn } from '../lib/expect.js';
import { makeMachine, screen, startFarm, users, VIEWPORT } from '../lib/harness.js';
import { legacySignIn, treeOf, withClient } from '../lib/session.js';

const MAYA_SCENE = {
  scene_name: 'forest_shot_010.mb',
  resolution: '1920x1080',
  startFrame: 1,
  endFrame: 120,
  incrementStep: 1,
  render_layers: ['beauty', 'shadow', 'fog'],
  render_device: 'CPU',
  job_gcpu: 'CPU',
};

// Every severity the panel knows, and one it does not (shown as a warning).
const FINDINGS = [
  {
    severity: 'WARNING',
    title: 'Texture path is absolute: C:/textures/bark.png',
    detail: 'The farm looks for it beside the scene.\nMove it under sourceimages.',
    fix_action: 'relink_textures',
  },
  { severity: 'INFO', title: 'Scene renders with Arnold 7.2' },
  { severity: 'NOTICE', title: 'Motion blur is on for 2 cameras', detail: 'Render times grow with the shutter length.' },
  { severity: 'INFO', title: '3 render layers found', fix_action: 'none' },
];

const main = (page) => page.getByRole('main');
const button = (page, name) => main(page).getByRole('button', { name, exact: true });
const messages = (page) => main(page).getByRole('region', { name: 'Velmora Messages' });
const confirmation = (page) => main(page).getByRole('region', { name: 'Please review your render job before submit to Velmora' });

/** Signs in with the legacy account and sends the window to the panel of `sid`. */
async function openPanel(page, client, sid) {
  await legacySignIn(page, users.legacy, { remember: true });
  await page.waitForURL('**/spaces');
  await gotoPanel(page, client, sid);
  assert.equal(await treeOf(page), 'legacy');
}

async function gotoPanel(page, client, sid) {
  await page.goto(`${client.origin}/plugin-submit/${encodeURIComponent(sid)}`);
  await expect(main(page).getByRole('heading', { level: 1 }).or(main(page).getByRole('alert'))).toBeVisible();
}

/** The findings box as groups: [{severity, titles}]. */
const groupsOf = (page) =>
  messages(page)
    .locator('.legacy-panel__group')
    .evaluateAll((groups) =>
      groups.map((g) => ({
        severity: g.querySelector('h3')?.textContent ?? '',
        titles: [...g.querySelectorAll('.legacy-finding__title')].map((t) => t.textContent),
      })),
    );

/** The whole of `locator` shows in the window as it is now: the panel's state is seen without scrolling. */
async function assertOnScreen(locator, what) {
  const box = await locator.boundingBox();
  assert.ok(box && box.y >= 0 && box.y + box.height <= VIEWPORT.height, `${what} is on screen: ${JSON.stringify(box)}`);
}



/** The one request the plug-in collects, and nothing the next time it polls. */
async function collectOnce(plugin, sid, expected) {
  const got = await plugin.collect(sid);
  assert.equal(got.status, 200);
  assert.deepStrictEqual(got.body, expected);
  assert.deepStrictEqual(await plugin.poll(sid), { status: 204, body: null }, 'the request is handed over once');
  assert.equal(existsSync(plugin.requestFile(sid)), false);
}

/** Sets the three frame fields of the confirmation view. */
async function setFrames(page, { start, end, step }) {
  const view = confirmation(page);
  if (start !== undefined) await view.getByLabel('Start Frame*').fill(start);
  if (end !== undefined) await view.getByLabel('End Frame*').fill(end);
  if (step !== undefined) await view.getByLabel('Frame Step*').fill(step);
}

describe('plug-in submission panel', () => {
  let farm;
  before(async () => (farm = await startFarm()));
  after(() => farm?.stop());

  it("shows the plug-in's findings grouped by severity and the scene it analysed", async () => {
    await farm.reset();
    const machine = makeMachine();
    const sid = '6f1d2c3b-0a11-4b22-8c33-d44e55f66a77';
    try {
      await withClient(machine, async (page, client) => {
        const plugin = fakePlugin(machine);
        plugin.analyse(sid, { findings: FINDINGS, scene: MAYA_SCENE });
        await openPanel(page, client, sid);

        await expect(main(page).getByRole('heading', { level: 1 })).toHaveText('Welcome to Velmora Maya Plugin');
        await expect(main(page).getByText('Hello, Artist')).toBeVisible();
        await expect(main(page).getByText('Render Credits: —')).toBeVisible();
        assert.deepEqual(await groupsOf(page), [
          { severity: 'Warning', titles: ['Texture path is absolute: C:/textures/bark.png', 'Motion blur is on for 2 cameras'] },
          { severity: 'Info', titles: ['Scene renders with Arnold 7.2', '3 render layers found'] },
        ]);
        // A fix the plug-in proposes is shown, not yet offered.
        const fixes = messages(page).getByRole('button', { name: 'Fix' });
        await expect(fixes).toHaveCount(2);
        for (const fix of await fixes.all()) {
          assert.equal(await fix.isDisabled(), true);
          assert.equal(await fix.getAttribute('title'), 'Auto-fix — coming soon');
        }
        // No finding is FATAL: the job to submit closes the box and submitting is open.
        assert.deepEqual(
          (await messages(page).locator('.legacy-panel__job p').allInnerTexts()).map((t) => t.trim()),
          ['------ Render Job to Submit ------', 'SceneName: forest_shot_010.mb', 'Resolution: 1920x1080', 'Frames: 1 - 120'],
        );
        assert.equal(await button(page, 'Submit to Velmora').isDisabled(), false);
        assert.equal(await button(page, 'Submit to Velmora').getAttribute('title'), null);
        await assertOnScreen(button(page, 'Re-Validate'), 'Re-Validate');
        await assertOnScreen(button(page, 'Submit to Velmora'), 'Submit to Velmora');
        await screen(page, 'plugin-submit-findings');

        // Only findings with a detail unfold; each unfolds on its own.
        const more = messages(page).getByRole('button', { name: '(more...)' });
        await expect(more).toHaveCount(2);
        await more.first().click();
        const detail = messages(page).getByText('The farm looks for it beside the scene.');
        await expect(detail).toBeVisible();
        assert.equal(await messages(page).getByRole('button', { name: '(less)' }).getAttribute('aria-expanded'), 'true');
        await expect(messages(page).getByText('Render times grow with the shutter length.')).toBeHidden();
        await screen(page, 'plugin-submit-finding-detail');
        await messages(page).getByRole('button', { name: '(less)' }).click();
        await expect(detail).toBeHidden();
      });
    } finally {
      machine.remove();
    }
  });

  it('loads again on Retry; a FATAL finding blocks submitting, and Re-Validate reaches the plug-in once', async () => {
    await farm.reset();
    const machine = makeMachine();
    const sid = '1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d';
    try {
      await withClient(machine, async (page, client) => {
        const plugin = fakePlugin(machine);
        // An id that would leave the exchange folder is refused by the back end, though the files it names are
        // there: the panel shows its error state.
        writeFileSync(join(dataDirOf(machine), 'secrets_analyze.json'), JSON.stringify({ findings: [] }));
        writeFileSync(join(dataDirOf(machine), 'secrets_scene_info.json'), JSON.stringify(MAYA_SCENE));
        await openPanel(page, client, '../secrets');
        await expect(main(page).getByRole('alert')).toHaveText("Couldn't load this submission.");
        await expect(main(page).getByRole('heading', { level: 1 })).toHaveCount(0);

        // The analysis is there before the scene description: the panel cannot show the submission yet.
        plugin.analyse(sid, { findings: [] });
        await gotoPanel(page, client, sid);
        await expect(main(page).getByRole('alert')).toHaveText("Couldn't load this submission.");
        // A button of its own size, not a bar across the panel.
        const retry = await button(page, 'Retry').boundingBox();
        const panel = await main(page).locator('.legacy-panel').boundingBox();
        assert.ok(retry.width < panel.width / 2, `Retry is ${retry.width}px wide in a panel of ${panel.width}px`);
        await screen(page, 'plugin-submit-error');

        plugin.analyse(sid, {
          findings: [
            { severity: 'INFO', title: 'Scene renders with Arnold 7.2' },
            { severity: 'FATAL', title: 'No renderable camera', detail: 'Every camera has "renderable" off.', fix_action: 'make_renderable' },
            { severity: 'WARNING', title: 'Unknown plug-in node: bonusGameNode' },
          ],
          scene: MAYA_SCENE,
        });
        await button(page, 'Retry').click();
        await expect(messages(page)).toBeVisible();
        assert.deepEqual(await groupsOf(page), [
          { severity: 'Error', titles: ['No renderable camera'] },
          { severity: 'Warning', titles: ['Unknown plug-in node: bonusGameNode'] },
          { severity: 'Info', titles: ['Scene renders with Arnold 7.2'] },
        ]);
        const submit = button(page, 'Submit to Velmora');
        assert.equal(await submit.isDisabled(), true);
        assert.equal(await submit.getAttribute('title'), 'Resolve the errors first');
        await expect(messages(page).getByText('------ Render Job to Submit ------')).toBeHidden();
        await screen(page, 'plugin-submit-fatal');

        // Nothing waits for the plug-in until the panel asks.
        assert.deepStrictEqual(await plugin.poll(sid), { status: 204, body: null });
        await button(page, 'Re-Validate').click();
        await collectOnce(plugin, sid, { action: 'revalidate', payload: {} });
        // The panel does not wait for the outcome: it stays as it was.
        assert.equal(await submit.isDisabled(), true);
      });
    } finally {
      machine.remove();
    }
  });

  it('a v2 account has no panel: the address leads to its jobs screen', async () => {
    await farm.reset();
    const machine = makeMachine();
    const sid = '5e7a9c1e-3a5c-4e7a-9c1e-3a5c7e9a1c3e';
    try {
      await withClient(machine, async (page, client) => {
        fakePlugin(machine).analyse(sid, { findings: FINDINGS, scene: MAYA_SCENE });
        await legacySignIn(page, users.v2, { remember: true });
        await page.waitForURL('**/jobs');
        await page.goto(`${client.origin}/plugin-submit/${sid}`);
        await page.waitForURL('**/jobs');
        // The address is the jobs screen's from the first byte; the page mounts its tree a moment later.
        await eventually(async () => assert.equal(await treeOf(page), 'v2'));
        await expect(page.getByRole('heading', { name: 'Welcome to Velmora Maya Plugin' })).toHaveCount(0);
        await screen(page, 'plugin-submit-v2-jobs');
      });
    } finally {
      machine.remove();
    }
  });

  it('the confirmation view names the first bad input and keeps the job back until it is mended', async () => {
    await farm.reset();
    const machine = makeMachine();
    const sid = '9c8b7a6f-5e4d-4c3b-8a29-180f7e6d5c4b';
    try {
      await withClient(machine, async (page, client) => {
        const plugin = fakePlugin(machine);
        plugin.analyse(sid, { findings: FINDINGS, scene: MAYA_SCENE });
        await openPanel(page, client, sid);

        await button(page, 'Submit to Velmora').click();
        const view = confirmation(page);
        await expect(view).toBeVisible();
        await expect(view.getByText('Scene Name: forest_shot_010.mb')).toBeVisible();
        await expect(view.getByText('Render Device: CPU')).toBeVisible();
        await expect(view.getByText('Resolution: 1920x1080')).toBeVisible();
        assert.equal(await view.getByLabel('Start Frame*').inputValue(), '1');
        assert.equal(await view.getByLabel('End Frame*').inputValue(), '120');
        assert.equal(await view.getByLabel('Frame Step*').inputValue(), '1');
        const layers = view.getByRole('group', { name: 'Render Layer(s): — each selected layer will render in the separate render job' });
        const layer = (name) => layers.getByRole('checkbox', { name, exact: true });
        assert.deepEqual(
          [await layer('beauty').isChecked(), await layer('shadow').isChecked(), await layer('fog').isChecked()],
          [true, false, false],
          'the first layer is selected',
        );
        // Maya scenes are not offered distributed rendering.
        await expect(view.getByRole('checkbox', { name: /Distributed Render/ })).toHaveCount(0);
        const priority = view.getByLabel('Render Priority*');
        assert.deepEqual(await priority.locator('option').allInnerTexts(), [
          'Bronze - 0.004 Render Credit / GHz-hr',
          'Silver - 0.008 Render Credit / GHz-hr',
          'Gold - 0.016 Render Credit / GHz-hr',
        ]);
        assert.equal(await priority.inputValue(), 'low');
        await expect(view.getByText('Higher tiers are picked up first')).toBeVisible();
        await expect(view.getByRole('alert')).toHaveCount(0);
        assert.equal(await button(page, 'Submit Render Job').isDisabled(), false);
        await screen(page, 'plugin-submit-confirm');

        // Each case starts from the scene's values: Close keeps nothing of the edits.
        const cases = [
          { name: 'letters', start: 'ten', message: 'Frames must be numbers.' },
          { name: 'empty-end', end: '', message: 'Frames must be numbers.' },
          { name: 'number-and-text', step: '2x', message: 'Frames must be numbers.' },
          { name: 'start-after-end', start: '121', message: 'Start Frame must be ≤ End Frame.' },
          { name: 'negative-range-reversed', start: '-5', end: '-10', message: 'Start Frame must be ≤ End Frame.' },
          { name: 'step-zero', step: '0', message: 'Frame Step must be ≥ 1.' },
          { name: 'step-negative', step: '-2', message: 'Frame Step must be ≥ 1.' },
          { name: 'no-layer', untick: ['beauty'], message: 'Select at least one render layer.' },
          { name: 'letters-before-step', start: 'x', step: '0', untick: ['beauty'], message: 'Frames must be numbers.' },
          { name: 'range-before-step', start: '130', step: '0', message: 'Start Frame must be ≤ End Frame.' },
          { name: 'step-before-layer', step: '0', untick: ['beauty'], message: 'Frame Step must be ≥ 1.' },
        ];
        for (const c of cases) {
          await setFrames(page, c);
          for (const name of c.untick ?? []) await layer(name).uncheck();
          await expect(view.getByRole('alert')).toHaveText(c.message);
          assert.equal(await button(page, 'Submit Render Job').isDisabled(), true, c.name);
          await assertOnScreen(view.getByRole('alert'), `the message of ${c.name}`);
          await assertOnScreen(button(page, 'Submit Render Job'), `Submit Render Job of ${c.name}`);
          await screen(page, `plugin-submit-invalid-${c.name}`);

          await button(page, 'Close').click();
          await expect(messages(page)).toBeVisible();
          await button(page, 'Submit to Velmora').click();
          await expect(view).toBeVisible();
          assert.equal(await view.getByLabel('Start Frame*').inputValue(), '1', c.name);
          assert.equal(await view.getByLabel('End Frame*').inputValue(), '120', c.name);
          assert.equal(await view.getByLabel('Frame Step*').inputValue(), '1', c.name);
          assert.equal(await layer('beauty').isChecked(), true, c.name);
          await expect(view.getByRole('alert')).toHaveCount(0);
        }
        // Mending the input takes the message away.
        await setFrames(page, { step: '0' });
        await expect(view.getByRole('alert')).toHaveText('Frame Step must be ≥ 1.');
        await setFrames(page, { step: '3' });
        await expect(view.getByRole('alert')).toHaveCount(0);
        assert.equal(await button(page, 'Submit Render Job').isDisabled(), false);
        // None of the bad inputs sent anything.
        assert.deepStrictEqual(await plugin.poll(sid), { status: 204, body: null });
      });
    } finally {
      machine.remove();
    }
  });

  it('Submit Render Job and Re-Validate hand their requests to the plug-in, each collected once', async () => {
    await farm.reset();
    const machine = makeMachine();
    const sid = '2d4f6a8c-0e1a-4c3e-9a5c-7e9a1c3e5a7c';
    try {
      await withClient(machine, async (page, client) => {
        const plugin = fakePlugin(machine);
        plugin.analyse(sid, { findings: FINDINGS, scene: MAYA_SCENE });
        await openPanel(page, client, sid);

        await button(page, 'Submit to Velmora').click();
        const view = confirmation(page);
        await setFrames(page, { start: '10', end: ' 50 ', step: '2' });
        await view.getByRole('checkbox', { name: 'fog', exact: true }).check();
        await view.getByLabel('Render Priority*').selectOption({ label: 'Silver - 0.008 Render Credit / GHz-hr' });
        await screen(page, 'plugin-submit-confirm-edited');
        await button(page, 'Submit Render Job').click();
        // The layers go in the scene's order, not the order they were ticked in.
        await collectOnce(plugin, sid, {
          action: 'apply_confirm',
          payload: {
            start_frame: 10,
            end_frame: 50,
            frame_step: 2,
            render_layers: ['beauty', 'fog'],
            distributed_confirmed: false,
            render_priority: 20,
          },
        });
        // The panel stays on the confirmation view; the job's progress is for the jobs screen.
        await expect(view).toBeVisible();

        await button(page, 'Close').click();
        await button(page, 'Re-Validate').click();
        await collectOnce(plugin, sid, { action: 'revalidate', payload: {} });
      });
    } finally {
      machine.remove();
    }
  });

  it('a GPU scene without layers offers masterLayer and prices its tiers from the capabilities', async () => {
    await farm.reset();
    const machine = makeMachine();
    const sid = '7e6d5c4b-3a29-4180-9f7e-6d5c4b3a2918';
    try {
      await withClient(machine, async (page, client) => {
        const plugin = fakePlugin(machine);
        plugin.analyse(sid, {
          findings: [{ severity: 'INFO', title: 'Redshift 3.5 found' }],
          scene: { scene_name: 'car_turntable.ma', startFrame: 1, endFrame: 48, job_gcpu: ' gpu ' },
        });
        await openPanel(page, client, sid);
        // No resolution in the scene: the line is left out.
        assert.deepEqual(
          (await messages(page).locator('.legacy-panel__job p').allInnerTexts()).map((t) => t.trim()),
          ['------ Render Job to Submit ------', 'SceneName: car_turntable.ma', 'Frames: 1 - 48'],
        );

        await button(page, 'Submit to Velmora').click();
        const view = confirmation(page);
        await expect(view.getByText('Render Device: GPU')).toBeVisible();
        await expect(view.getByText(/^Resolution:/)).toHaveCount(0);
        assert.equal(await view.getByLabel('Frame Step*').inputValue(), '1');
        assert.equal(await view.getByRole('checkbox', { name: 'masterLayer', exact: true }).isChecked(), true);
        const priority = view.getByLabel('Render Priority*');
        assert.deepEqual(await priority.locator('option').allInnerTexts(), [
          'Bronze — $0.003/OB-hr',
          'Silver — $0.003/OB-hr',
          'Gold — $0.003/OB-hr',
        ]);
        await expect(
          view.getByText('GPU rendering · same rate and same queue at every tier · billed per OctaneBench-hour, per second'),
        ).toBeVisible();
        await expect(view.getByText('Higher tiers are picked up first')).toHaveCount(0);
        await priority.selectOption({ label: 'Gold — $0.003/OB-hr' });
        await screen(page, 'plugin-submit-confirm-gpu');

        await button(page, 'Submit Render Job').click();
        await collectOnce(plugin, sid, {
          action: 'apply_confirm',
          payload: {
            start_frame: 1,
            end_frame: 48,
            frame_step: 1,
            render_layers: ['masterLayer'],
            distributed_confirmed: false,
            render_priority: 30,
          },
        });
      });
    } finally {
      machine.remove();
    }
  });

  it('by keyboard: a 3ds Max still with distributed rendering, then a range that is no longer offered it', async () => {
    await farm.reset();
    const machine = makeMachine();
    const sid = '3c5e7a9c-1e3a-4c5e-8a9c-1e3a5c7e9a1c';
    const noCameras = '4d6f8a0c-2e4a-4c6e-9a0c-2e4a6c8e0a2c';
    try {
      await withClient(machine, async (page, client) => {
        const plugin = fakePlugin(machine);
        plugin.analyse(sid, {
          findings: [{ severity: 'WARNING', title: 'Gamma is 2.2 in the file, 1.0 in the scene' }],
          scene: { scene_name: 'Warehouse_Interior.MAX', resolution: '3840x2160', startFrame: 10, endFrame: 10, incrementStep: 0, render_cameras: ['CamFront', 'CamTop'] },
        });
        plugin.analyse(noCameras, { findings: [], scene: { scene_name: 'empty.max', startFrame: 0, endFrame: 0 } });
        await openPanel(page, client, sid);
        await expect(main(page).getByRole('heading', { level: 1 })).toHaveText('Welcome to Velmora 3ds Max Plugin');

        const submitToFarm = button(page, 'Submit to Velmora');
        await button(page, 'Re-Validate').focus();
        await page.keyboard.press('Tab');
        await expectFocusOn(submitToFarm, 'Tab goes from Re-Validate to Submit to Velmora');
        await page.keyboard.press('Enter');
        const view = confirmation(page);
        await expect(view).toBeVisible();
        await expectFocusOn(view.getByRole('heading', { level: 2 }), 'the confirmation view takes the focus');
        await expect(view.getByText(/^Render Device:/)).toHaveCount(0);

        const cameras = view.getByRole('group', { name: 'Render Camera(s): — each selected camera will render in the separate render job' });
        const camera = (name) => cameras.getByRole('checkbox', { name, exact: true });
        assert.deepEqual([await camera('CamFront').isChecked(), await camera('CamTop').isChecked()], [true, true], 'every camera is selected');
        const distributed = view.getByRole('checkbox', { name: /^Distributed Render - multiple machines render one frame \(recommended for single still\)$/ });
        assert.equal(await distributed.isDisabled(), false, 'a single still is offered distributed rendering');
        assert.equal(await distributed.isChecked(), false);

        // Start, End, Step, the two cameras, the distributed box, the priority, Close, Submit Render Job.
        await page.keyboard.press('Tab');
        await expectFocusOn(view.getByLabel('Start Frame*'));
        await page.keyboard.press('Tab');
        await page.keyboard.press('Tab');
        await expectFocusOn(view.getByLabel('Frame Step*'));
        assert.equal(await view.getByLabel('Frame Step*').inputValue(), '1', 'a step of 0 starts as 1');
        await page.keyboard.press('Tab');
        await page.keyboard.press('Tab');
        await expectFocusOn(camera('CamTop'));
        await page.keyboard.press('Space');
        await eventually(async () => assert.equal(await camera('CamTop').isChecked(), false));
        await page.keyboard.press('Tab');
        await expectFocusOn(distributed);
        await page.keyboard.press('Space');
        await eventually(async () => assert.equal(await distributed.isChecked(), true));
        await page.keyboard.press('Tab');
        const priority = view.getByLabel('Render Priority*');
        await expectFocusOn(priority);
        await page.keyboard.press('ArrowDown');
        await eventually(async () => assert.equal(await priority.inputValue(), 'normal'));
        await page.keyboard.press('Tab');
        await page.keyboard.press('Tab');
        const submitJob = button(page, 'Submit Render Job');
        await expectFocusOn(submitJob);
        await screen(page, 'plugin-submit-max-distributed');
        await page.keyboard.press('Enter');
        await collectOnce(plugin, sid, {
          action: 'apply_confirm',
          payload: {
            start_frame: 10,
            end_frame: 10,
            frame_step: 1,
            selected_cameras: ['CamFront'],
            distributed_confirmed: true,
            render_priority: 20,
          },
        });

        // A range of two frames is no longer a still: the ticked box stops counting, and its text greys out.
        const distributedText = view.getByText(/^Distributed Render - /);
        const offeredColour = await distributedText.evaluate((el) => getComputedStyle(el).color);
        await view.getByLabel('End Frame*').focus();
        await page.keyboard.press('ControlOrMeta+A');
        await page.keyboard.type('11');
        await eventually(async () => assert.equal(await distributed.isDisabled(), true));
        assert.equal(await distributed.isChecked(), false);
        assert.equal(
          await view.locator('label', { hasText: 'Distributed Render' }).getAttribute('title'),
          'Available only for a single still on a supported renderer',
        );
        assert.notEqual(await distributedText.evaluate((el) => getComputedStyle(el).color), offeredColour, 'the box looks unavailable');
        await submitJob.focus();
        await screen(page, 'plugin-submit-max-range');
        await page.keyboard.press('Enter');
        await collectOnce(plugin, sid, {
          action: 'apply_confirm',
          payload: {
            start_frame: 10,
            end_frame: 11,
            frame_step: 1,
            selected_cameras: ['CamFront'],
            distributed_confirmed: false,
            render_priority: 20,
          },
        });

        // Close by keyboard: the main view again, with focus back on the button that opened the confirmation.
        await page.keyboard.press('Shift+Tab');
        await expectFocusOn(button(page, 'Close'));
        await page.keyboard.press('Enter');
        await expect(messages(page)).toBeVisible();
        await expectFocusOn(submitToFarm, 'focus returns to Submit to Velmora');

        // A scene that lists no cameras cannot be confirmed.
        await gotoPanel(page, client, noCameras);
        await button(page, 'Submit to Velmora').click();
        await expect(view.getByText('No cameras found.')).toBeVisible();
        await expect(view.getByRole('alert')).toHaveText('Select at least one camera.');
        assert.equal(await button(page, 'Submit Render Job').isDisabled(), true);
        assert.equal(await view.getByRole('checkbox', { name: /^Distributed Render/ }).isDisabled(), false, 'start 0 = end 0 is a still');
        await screen(page, 'plugin-submit-max-no-cameras');
        assert.deepStrictEqual(await plugin.poll(noCameras), { status: 204, body: null });
      });
    } finally {
      machine.remove();
    }
  });
});
