// The page channel: commands to the application as {"cmd", "data"} texts on the script
// message channel "brevanto", and the application's messages as {"type", "data"} envelopes
// through window.__nativeDispatch.

const handlers = new Map();
const lastMessages = new Map();

function post(cmd, data) {
  const bridge = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.brevanto;
  if (!bridge) return false;
  bridge.postMessage(JSON.stringify(data === undefined ? { cmd } : { cmd, data }));
  return true;
}

// `handler(data)` for each message of `type`.
export function onMessage(type, handler) {
  if (!handlers.has(type)) handlers.set(type, new Set());
  handlers.get(type).add(handler);
}

export function lastMessage(type) { return lastMessages.get(type); }

export const channel = {
  post,
  // The application queues its messages until the page has announced itself.
  announce() { return post('getPlatformFlags'); },
};

window.__nativeDispatch = (envelope) => {
  if (!envelope || typeof envelope.type !== 'string') return false;
  const data = envelope.data === undefined ? {} : envelope.data;
  lastMessages.set(envelope.type, data);
  for (const handler of handlers.get(envelope.type) || []) handler(data);
  return true;
};

// Script errors go to the application's log.
window.addEventListener('error', (event) => {
  post('logError', { entry: String(event.message || 'script error'), exception: `${event.filename || ''}:${event.lineno || 0}` });
});
