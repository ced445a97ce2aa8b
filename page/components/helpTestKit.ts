// Reads a help panel off the page, so the screens' help texts can be compared word for word.

/** A help panel as read off the page: per section its icon and size, heading and items, bold pieces in **. */
export function helpShown(panel: Element): { icon: string; heading: string; items: string[] }[] {
  return [...panel.querySelectorAll('section')].map((section) => {
    const heading = section.querySelector('h3')!;
    const svg = heading.querySelector('svg')!;
    const name = [...svg.classList].map((c) => /^lucide-(.+)-icon$/.exec(c)?.[1]).find(Boolean);
    const items = [...section.querySelectorAll('li')].map((li) =>
      [...li.childNodes]
        .filter((node) => node.nodeType !== Node.COMMENT_NODE)
        .map((node) => (node.nodeName === 'STRONG' ? `**${node.textContent}**` : node.textContent))
        .join(''),
    );
    return { icon: `${name} ${svg.getAttribute('width')}`, heading: heading.textContent!.trim(), items };
  });
}
