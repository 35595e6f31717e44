import { describe, expect, it } from 'vitest';

import { analysisRows, defaultTab, routeJobId, tabsFor } from './JobDetail';

describe('job page route and tabs', () => {
  it.each([
    ['0', null],
    ['12a', null],
    ['1234567890123', null],
    ['000', null],
    ['007', 7],
    ['999999999999', 999999999999],
    [undefined, null],
  ])('id %j is %j', (text, id) => expect(routeJobId(text)).toBe(id));

  it.each([
    ['failed', null, 'why'],
    ['paused', null, 'why'],
    ['queued', null, 'analysis'],
    ['analyzing', null, 'analysis'],
    ['rendering', null, 'output'],
    ['failed', 'output', 'output'],
    ['rendering', 'why', 'output'],
    ['completed', 'analysis', 'analysis'],
  ] as const)('%s asked %j opens %s', (stage, asked, tab) => expect(defaultTab(stage, asked)).toBe(tab));

  it('offers the why tab only for stopped jobs', () => {
    expect(tabsFor('no_output')).toEqual(['why', 'analysis', 'output']);
    expect(tabsFor('completed')).toEqual(['analysis', 'output']);
  });
});

describe('scene analysis rows', () => {
  it('reads the first value of each entry, by level, skipping blanks', () => {
    const data = {
      has_analysis: true,
      info: [{ m: 'info one' }],
      warning: [{ message: '  ' }, { x: { message: 'nested' } }],
      error: [{ text: '<b>not markup</b>' }, 'not an object', null],
    };
    expect(analysisRows(data)).toEqual([
      { level: 'error', text: '<b>not markup</b>' },
      { level: 'warning', text: 'nested' },
      { level: 'info', text: 'info one' },
    ]);
  });
});
