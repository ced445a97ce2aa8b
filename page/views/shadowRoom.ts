/**
 * The People rows and the History cards each clip what they paint: a row or card coming or going
 * then repaints only itself, where the engine otherwise repainted every card in view, shadows and
 * all (a frame of 100 to 250 ms). The clip stands this far outside the cards, their shadows within.
 */
export const SHADOW_ROOM_PX = 4;
