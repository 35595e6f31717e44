// The names the page and the two shells agree on. src/embed/page_wire_protocol.hpp holds the same values for the C++
// side (a back-end test compares them); change both together.

/** window.webkit.messageHandlers[MESSAGE_HANDLER] in the WebKitGTK shell. */
export const MESSAGE_HANDLER = 'vlx';
/** The object through which the WebKitGTK shell hands events and channel frames to the page. */
export const PAGE_GLOBAL = '__vlxPageWire';

/** Header carrying the browser shell's token on every request. */
export const TOKEN_HEADER = 'x-vlx-shell-token';
/** Header carrying the browser page's own random name on its stream and its calls: a reload is a new page. */
export const PAGE_HEADER = 'x-vlx-page';
/** Key of the token in the page address's fragment: http://127.0.0.1:PORT/#token=... */
export const TOKEN_FRAGMENT_KEY = 'token';
/** Commands: POST IPC_PREFIX + name. */
export const IPC_PREFIX = '/ipc/';
/** Server-sent events and channel frames. */
export const EVENTS_PATH = '/ipc/events';
export const SSE_EVENT = 'event';
export const SSE_CHANNEL = 'channel';

/** How a channel travels as a command argument. */
export const CHANNEL_PREFIX = '__CHANNEL__:';

/** A channel frame: a numbered message, or the end marker after the last one. */
export type ChannelFrame = { index: number; message: unknown } | { index: number; end: true };
