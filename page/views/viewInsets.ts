// The frame's sticky top bar and its fixed bottom tab bar lie over the page: a place "in view"
// lies between them. Only one of the two shows at a time; the hidden one measures 0.

const barHeight = (css: string) => document.querySelector<HTMLElement>(css)?.offsetHeight ?? 0;

/** How much of the window's top the frame covers. */
export function viewTopInset(): number {
  return barHeight('[data-top-bar]');
}

/**
 * Scrolls the least that shows the whole element between the frame's bars, if it does not show.
 * True when it scrolled.
 */
export function revealElement(el: Element): boolean {
  const box = el.getBoundingClientRect();
  const top = viewTopInset();
  const bottom = window.innerHeight - barHeight('[data-bottom-nav]');
  if (box.top < top) window.scrollBy(0, box.top - top);
  else if (box.bottom > bottom) window.scrollBy(0, Math.min(box.bottom - bottom, box.top - top));
  else return false;
  return true;
}
