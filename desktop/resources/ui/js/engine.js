// The engine connection: the local API's WebSocket on 127.0.0.1:9330 ("event-protocol"),
// commands out as [name] or [name, payload], events in as [name, payload]. It keeps the
// last event of each kind, which is the page's state, and connects again after a loss.

export const API_ADDRESS = 'ws://127.0.0.1:9330/';
const PROTOCOL = 'event-protocol';
const RETRY_MIN_MS = 1000;
const RETRY_MAX_MS = 10000;

export class Engine {
  constructor(address = API_ADDRESS) {
    this.address = address;
    this.socket = null;
    this.open = false;
    this.last = new Map();
    this.listeners = new Set();
    this.statusListeners = new Set();
    this.retryMs = RETRY_MIN_MS;
    this.retryTimer = 0;
    // Sent again on every (re)connection, after the connection opened.
    this.onOpenCommands = [];
  }

  // `listener(name, payload)` for every event.
  onEvent(listener) { this.listeners.add(listener); }
  // `listener(open)` whenever the connection opens or closes.
  onStatus(listener) { this.statusListeners.add(listener); }

  connect() {
    clearTimeout(this.retryTimer);
    if (this.socket) return;
    let socket;
    try {
      socket = new WebSocket(this.address, PROTOCOL);
    } catch (error) {
      this.scheduleRetry();
      return;
    }
    this.socket = socket;
    socket.onopen = () => {
      this.open = true;
      this.retryMs = RETRY_MIN_MS;
      for (const [name, payload] of this.onOpenCommands) this.send(name, payload);
      for (const listener of this.statusListeners) listener(true);
    };
    socket.onmessage = (message) => this.receive(message.data);
    socket.onclose = () => {
      const wasOpen = this.open;
      this.socket = null;
      this.open = false;
      if (wasOpen) for (const listener of this.statusListeners) listener(false);
      this.scheduleRetry();
    };
  }

  // Connects at once when it waits for its next try.
  retryNow() {
    if (!this.socket) this.connect();
  }

  scheduleRetry() {
    clearTimeout(this.retryTimer);
    this.retryTimer = setTimeout(() => this.connect(), this.retryMs);
    this.retryMs = Math.min(this.retryMs * 2, RETRY_MAX_MS);
    for (const listener of this.statusListeners) listener(false);
  }

  // False when the command could not be sent (no connection).
  send(name, payload) {
    if (!this.open) return false;
    this.socket.send(JSON.stringify(payload === undefined ? [name] : [name, payload]));
    return true;
  }

  receive(text) {
    // One array per message; a message may also hold several, one per line.
    for (const line of String(text).split('\n')) {
      if (!line.trim()) continue;
      let event;
      try {
        event = JSON.parse(line);
      } catch (error) {
        continue;
      }
      if (!Array.isArray(event) || typeof event[0] !== 'string') continue;
      const [name, payload] = event;
      this.last.set(name, payload);
      for (const listener of this.listeners) listener(name, payload);
    }
  }
}
