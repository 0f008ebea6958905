// Operations of the window shell itself.

export type { ChannelRef } from "../bridge";

export * from "./generated/shell";

export const TERMINAL_DATA_EVENT = "ssh://terminal-data";
export const WINDOW_RESIZED_EVENT = "window:resized";
/** The session is ending (logout, shutdown, a signal): the page writes what it keeps, then closes the window. */
export const WINDOW_CLOSING_EVENT = "window:closing";
/** The window manager asks to close the window (Alt+F4): the page asks as its own Close does. */
export const WINDOW_CLOSE_REQUESTED_EVENT = "window:close-requested";
