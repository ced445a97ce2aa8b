import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useHeldFocus, withHeld } from './heldFocus';

describe('the items drawn with the one that holds focus', () => {
  it.each([
    // drawn, held, count -> drawn with it
    [[4, 5, 6], -1, 100, [4, 5, 6]],
    [[4, 5, 6], 5, 100, [4, 5, 6]],
    [[4, 5, 6], 6, 100, [4, 5, 6, 7]],
    [[4, 5, 6], 3, 100, [2, 3, 4, 5, 6]],
    [[40, 41], 7, 100, [6, 7, 8, 40, 41]],
    [[0, 1], 90, 100, [0, 1, 89, 90, 91]],
    [[], 0, 1, [0]],
    [[5, 6], 99, 100, [5, 6, 98, 99]],
    [[5, 6], 100, 100, [5, 6]],
  ])('%j with %i held of %i: %j', (drawn, held, count, expected) => {
    expect(withHeld(drawn, held, count)).toEqual(expected);
  });
});

describe('the item that holds focus', () => {
  // A list of two items with a control each, and a control outside it.
  function list() {
    document.body.innerHTML = `<div id="list"><div data-key="a"><button id="a">a</button></div><div data-key="b"><button id="b">b</button></div></div><button id="out">out</button>`;
    const held = useHeldFocus('data-key');
    const el = document.getElementById('list')!;
    el.addEventListener('focusin', held.onFocusin);
    el.addEventListener('focusout', held.onFocusout);
    return { held: held.held, focus: (id: string) => document.getElementById(id)!.focus() };
  }

  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('follows focus from item to item and lets go once focus leaves the list', () => {
    const { held, focus } = list();
    focus('a');
    expect(held.value).toBe('a');
    focus('b');
    vi.runAllTimers();
    expect(held.value).toBe('b');
    focus('out');
    expect(held.value).toBe('b');
    vi.runAllTimers();
    expect(held.value).toBeNull();
  });

  it('keeps the item while focus only left with the window', () => {
    const { held, focus } = list();
    focus('a');
    document.getElementById('list')!.dispatchEvent(new FocusEvent('focusout', { relatedTarget: null }));
    vi.runAllTimers();
    expect(held.value).toBe('a');
  });
});
