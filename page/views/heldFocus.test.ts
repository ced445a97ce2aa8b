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
    el.addEventListener('keydown', held.onKeydown);
    return { held: held.held, focus: (id: string) => document.getElementById(id)!.focus() };
  }
  // One of the frame's bars over the page, of the given height.
  function bar(attribute: string, height: number) {
    const el = document.createElement('nav');
    el.setAttribute(attribute, '');
    Object.defineProperty(el, 'offsetHeight', { value: height });
    document.body.append(el);
  }

  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
    vi.restoreAllMocks();
  });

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

  it.each([
    // where the control stands (top, bottom) -> the scroll that shows it between the bars (77 px
    // header, 60 px tab bar, a 900 px window), none when it shows
    [300, 340, 'nothing'],
    [-500, -460, -577],
    [60, 100, -17],
    [850, 890, 50],
    [1500, 1540, 700],
    [20, 1000, -57],
  ])('a key that moves focus to a control at %i to %i px scrolls by %s once the list has drawn', (top, bottom, by) => {
    const { focus } = list();
    bar('data-top-bar', 77);
    bar('data-bottom-nav', 60);
    vi.stubGlobal('innerHeight', 900);
    const scrolls: number[] = [];
    vi.spyOn(window, 'scrollBy').mockImplementation(((_x: number, y: number) => void scrolls.push(y)) as typeof window.scrollBy);
    const b = document.getElementById('b')!;
    vi.spyOn(b, 'getBoundingClientRect').mockReturnValue({ top, bottom } as DOMRect);
    focus('a');
    document.getElementById('a')!.dispatchEvent(new KeyboardEvent('keydown', { key: 'Tab', bubbles: true }));
    focus('b');
    vi.advanceTimersToNextFrame();
    expect(scrolls).toEqual(by === 'nothing' ? [] : [by]);
  });

  it('brings the control into view again when the list puts the view back, until it shows', () => {
    const { focus } = list();
    vi.stubGlobal('innerHeight', 900);
    const scrolls: number[] = [];
    vi.spyOn(window, 'scrollBy').mockImplementation(((_x: number, y: number) => void scrolls.push(y)) as typeof window.scrollBy);
    // Where the control stands on each frame: brought into view and put back, then it shows.
    const tops = [1500, 1500, 300];
    let frame = 0;
    const b = document.getElementById('b')!;
    vi.spyOn(b, 'getBoundingClientRect').mockImplementation(() => {
      const top = tops[frame] ?? 1500;
      return { top, bottom: top + 40 } as DOMRect;
    });
    focus('a');
    document.getElementById('a')!.dispatchEvent(new KeyboardEvent('keydown', { key: 'Tab', bubbles: true }));
    focus('b');
    for (; frame < tops.length; frame++) vi.advanceTimersToNextFrame();
    expect(scrolls).toEqual([640, 640]);
    // Later, the reader's own scroll away from it is left alone.
    for (let i = 0; i < 30; i++, frame++) vi.advanceTimersToNextFrame();
    expect(scrolls).toEqual([640, 640]);
  });

  it('a key that leaves focus where it was, or takes it out of the list, scrolls nothing', () => {
    const { focus } = list();
    const scrollBy = vi.spyOn(window, 'scrollBy').mockImplementation(() => undefined);
    vi.spyOn(document.getElementById('out')!, 'getBoundingClientRect').mockReturnValue({ top: -900, bottom: -860 } as DOMRect);
    vi.spyOn(document.getElementById('a')!, 'getBoundingClientRect').mockReturnValue({ top: -900, bottom: -860 } as DOMRect);
    focus('a');
    const press = () => document.getElementById('a')!.dispatchEvent(new KeyboardEvent('keydown', { key: 'a', bubbles: true }));
    press();
    vi.advanceTimersToNextFrame();
    press();
    focus('out');
    vi.advanceTimersToNextFrame();
    expect(scrollBy).not.toHaveBeenCalled();
  });

  it('keeps the item while focus only left with the window', () => {
    const { held, focus } = list();
    focus('a');
    document.getElementById('list')!.dispatchEvent(new FocusEvent('focusout', { relatedTarget: null }));
    vi.runAllTimers();
    expect(held.value).toBe('a');
  });
});
