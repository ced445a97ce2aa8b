/**
 * How much of the window's top the frame covers (its sticky header), as the document's
 * scroll-padding-top tells the engine: a place "at the top of the view" lies below it.
 */
export function viewTopInset(): number {
  return parseFloat(getComputedStyle(document.documentElement).scrollPaddingTop) || 0;
}
