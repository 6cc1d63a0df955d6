// Words and numbers for the views.

// The engine's user states.
export const STATE = {
  LOGGED_OUT: 0, LOGGING_IN: 1, LOGGED_IN: 2, AUTO_CONNECTING: 3, CONNECTING: 4,
  DISCONNECTING: 5, CONNECTED: 6, OVERLIMIT: 7,
};

const STATE_WORDS = ['Signed out', 'Signing in', 'Disconnected', 'Connecting', 'Connecting', 'Disconnecting',
  'Connected', 'Over limit'];

export function stateWords(state) {
  return STATE_WORDS[state] || 'Starting';
}

// Bits per second.
export function rate(bps) {
  const value = Number(bps) || 0;
  if (value >= 1e9) return `${(value / 1e9).toFixed(2)} Gbit/s`;
  if (value >= 1e6) return `${(value / 1e6).toFixed(1)} Mbit/s`;
  if (value >= 1e3) return `${(value / 1e3).toFixed(0)} kbit/s`;
  return `${value.toFixed(0)} bit/s`;
}

export function bytes(count) {
  const value = Number(count) || 0;
  if (value >= 1e9) return `${(value / 1e9).toFixed(2)} GB`;
  if (value >= 1e6) return `${(value / 1e6).toFixed(1)} MB`;
  if (value >= 1e3) return `${(value / 1e3).toFixed(0)} kB`;
  return `${value.toFixed(0)} B`;
}

// An engine message without its variables ("text|{...}") and without untranslated keys.
export function message(text) {
  const words = String(text || '').split('|')[0].trim();
  return /^\{\{.*\}\}$/.test(words) ? '' : words;
}

// The network priorities the engine knows.
export const PRIORITY = { ALWAYS: 0, SECONDARY: 1, BACKUP: 2, NEVER: 100, AUTOMATIC: 200 };

// A time stamp (ISO text, or seconds or milliseconds since 1970) in local words; empty
// when there is none.
export function when(stamp) {
  if (stamp === undefined || stamp === null || stamp === '') return '';
  const date = typeof stamp === 'number' ? new Date(stamp < 1e12 ? stamp * 1000 : stamp) : new Date(stamp);
  return Number.isNaN(date.getTime()) ? '' : date.toLocaleString();
}
