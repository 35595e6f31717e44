import { afterEach, describe, expect, it } from 'vitest';

import type { Catalogue } from '../i18n/catalogue';
import { clearKeepNoticeCache, englishKeepNotice, keepNoticeTranslator, loadKeepNotice } from './keep-notice';

afterEach(() => clearKeepNoticeCache());

describe('keep notices', () => {
  it('reads the catalogue texts, and gives the same words as the built-in English forms', async () => {
    const en = await loadKeepNotice('en-US');
    for (const n of [1, 3]) {
      expect(en.busy(n)).toBe(englishKeepNotice.busy(n));
      expect(en.done(n)).toBe(englishKeepNotice.done(n));
      expect(en.held(n)).toBe(englishKeepNotice.held(n));
    }
    expect(en.busy(1)).toBe('Finalizing what uploaded — 1 file missing…');
    expect(en.failed('<b>quota</b>')).toBe("Couldn't finalize the upload — <b>quota</b>");
    expect(en.failedPlain()).toBe("Couldn't finalize the upload.");
  });

  it('keeps one translator per language and tries a failed language again', async () => {
    const german: Catalogue = { app_v2: { spaces: { partial: { keep_done: 'Behalten — {n, plural, one {# Datei} other {# Dateien}} fehlen' } } } };
    let loads = 0;
    let fail = true;
    const load = async () => {
      loads += 1;
      if (fail) throw new Error('offline');
      return german;
    };
    expect(await loadKeepNotice('de-DE', load)).toBe(englishKeepNotice);
    fail = false;
    const de = await loadKeepNotice('de-DE', load);
    expect(de.done(2)).toBe('Behalten — 2 Dateien fehlen');
    // A key the language lacks keeps its English form.
    expect(de.busy(2)).toBe('Finalizing what uploaded — 2 files missing…');
    expect(await loadKeepNotice('de-DE', load)).toBe(de);
    expect(loads).toBe(2);
    expect(keepNoticeTranslator('de-DE', {}).held(1)).toBe(englishKeepNotice.held(1));
  });
});
