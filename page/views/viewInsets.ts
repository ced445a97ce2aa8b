// The frame's sticky header and bottom tab bar lie over the page, and the document's scroll
// padding tells the engine how much of the window each covers: a place "in view" lies between.

const rootPadding = (side: 'Top' | 'Bottom') => parseFloat(getComputedStyle(document.documentElement)[`scrollPadding${side}`]) || 0;

/** How much of the window's top the frame covers. */
export function viewTopInset(): number {
  return rootPadding('Top');
}

/** Scrolls the least that shows the whole element between the frame's bars, if it does not show. */
export function revealElement(el: Element): void {
  const box = el.getBoundingClientRect();
  const top = viewTopInset();
  const bottom = window.innerHeight - rootPadding('Bottom');
  if (box.top < top) window.scrollBy(0, box.top - top);
  else if (box.bottom > bottom) window.scrollBy(0, Math.min(box.bottom - bottom, box.top - top));
}
