import { describe, expect, it } from 'vitest';

import { menuMove } from './menu';

describe('menu keys', () => {
  it.each([
    // key, focused index (-1: none), item count, where focus goes
    ['ArrowDown', 0, 4, 1],
    ['ArrowDown', 3, 4, 0],
    ['ArrowUp', 0, 4, 3],
    ['ArrowUp', 2, 4, 1],
    ['ArrowDown', -1, 4, 0],
    ['ArrowUp', -1, 4, 3],
    ['Home', 2, 4, 0],
    ['End', 0, 4, 3],
    ['ArrowDown', 0, 1, 0],
    ['ArrowDown', -1, 0, undefined],
    ['Enter', 1, 4, undefined],
    ['Tab', 1, 4, undefined],
  ] as const)('%s from %i of %i → %s', (key, at, count, want) => {
    expect(menuMove(key, at, count)).toBe(want);
  });
});
