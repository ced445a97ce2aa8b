// A mobile keyboard host raises these window events; the bottom tab bar would otherwise ride on the keyboard.
const SHOW_EVENTS = ['keyboardWillShow', 'keyboardDidShow'];
const HIDE_EVENTS = ['keyboardWillHide', 'keyboardDidHide'];

function bottomNav(): Element | null {
  return document.querySelector('[data-bottom-nav]');
}

export function useKeyboard(): { setupKeyboardListeners: () => void } {
  function setupKeyboardListeners(): void {
    for (const name of SHOW_EVENTS) {
      window.addEventListener(name, () => bottomNav()?.classList.add('hidden'));
    }
    for (const name of HIDE_EVENTS) {
      window.addEventListener(name, () => bottomNav()?.classList.remove('hidden'));
    }
  }
  return { setupKeyboardListeners };
}
