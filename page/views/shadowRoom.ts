/**
 * The People rows and the History cards each clip what they paint: a row or card coming or going
 * then repaints only itself, where the engine otherwise repainted every card in view, shadows and
 * all (a frame of 100 to 250 ms). The clip stands this far outside the cards, their shadows within.
 */
export const SHADOW_ROOM_PX = 4;

/**
 * The place of a clipped row or card whose cards start `top` px down the list: the clip's room
 * stands on the left, on the right and above; below, the caller sets it with the gap.
 */
export function clippedAt(top: number): Record<string, string> {
  return {
    left: `-${SHADOW_ROOM_PX}px`,
    right: `-${SHADOW_ROOM_PX}px`,
    paddingTop: `${SHADOW_ROOM_PX}px`,
    paddingLeft: `${SHADOW_ROOM_PX}px`,
    paddingRight: `${SHADOW_ROOM_PX}px`,
    transform: `translateY(${top - SHADOW_ROOM_PX}px)`,
  };
}
