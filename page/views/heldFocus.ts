// People and History draw only the items near the view. The item that holds keyboard focus stays
// drawn wherever the view goes, and so do its neighbours: Tab and Shift+Tab then always find the
// next control in the document, as in a list drawn whole, and the view follows it (onKeydown).
import { ref } from 'vue';
import { revealElement } from './viewInsets';

/** Frames over which a control that a key moved focus to is brought into view, at most. */
const REVEAL_FRAMES = 4;

/** The items to draw (`drawn`, ascending) with the held item and its two neighbours among them. */
export function withHeld(drawn: readonly number[], held: number, count: number): number[] {
  if (held < 0 || held >= count) return [...drawn];
  const extra = [held - 1, held, held + 1].filter((i) => i >= 0 && i < count && !drawn.includes(i));
  return extra.length === 0 ? [...drawn] : [...drawn, ...extra].sort((a, b) => a - b);
}

/**
 * The key (the value of `attribute` on the focused control's item) of the item that holds focus,
 * or null. Bind the handlers on the list's element (focusin, focusout, keydown).
 */
export function useHeldFocus(attribute: string) {
  const held = ref<string | null>(null);

  function onFocusin(event: FocusEvent): void {
    const item = event.target instanceof Element ? event.target.closest(`[${attribute}]`) : null;
    held.value = item?.getAttribute(attribute) ?? null;
  }

  function onFocusout(event: FocusEvent): void {
    const list = event.currentTarget as HTMLElement;
    if (event.relatedTarget instanceof Node && list.contains(event.relatedTarget)) return;
    // Focus may only have left with the window, and comes back to the same control with it.
    setTimeout(() => {
      if (!list.contains(document.activeElement)) held.value = null;
    });
  }

  // The engine brings the control that a key (Tab) moves focus to into view a moment after the
  // move, and a scroll of the page in between cancels that: the list makes one whenever it measures
  // a card just drawn above the view, to keep what is in view still. Once the list has drawn, it
  // brings the control into view itself. That adjustment is taken from the offset the list last
  // heard of, and one made before the list hears of this scroll puts the view back: the next frame
  // looks again, until the control shows.
  function onKeydown(event: KeyboardEvent): void {
    const list = event.currentTarget as HTMLElement;
    const from = document.activeElement;
    let frames = REVEAL_FRAMES;
    const reveal = () => {
      const to = document.activeElement;
      if (!to || to === from || !list.contains(to)) return;
      if (revealElement(to) && --frames > 0) requestAnimationFrame(reveal);
    };
    requestAnimationFrame(reveal);
  }

  return { held, onFocusin, onFocusout, onKeydown };
}
