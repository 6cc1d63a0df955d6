// The page: one engine connection and one page channel, and the views, each drawn from the
// last event of each kind that the engine sent.

import { AdaptersView } from './adapters.js';
import { channel, onMessage } from './channel.js';
import { $, setText, show } from './dom.js';
import { API_ADDRESS, Engine } from './engine.js';
import { STATE, stateWords } from './format.js';
import { Notices } from './notices.js';
import { PermissionView } from './permission.js';
import { SettingsView } from './settings.js';
import { SharingView } from './sharing.js';
import { SignInView } from './signin.js';
import { SpeedTestView } from './speedtest.js';
import { StatusView } from './status.js';

// The engine keeps a statistics subscription for 60 s; the page renews it while shown.
const STATS_RENEW_MS = 30000;
const TAB_KEY = 'brevanto.tab';

const engine = new Engine();
const notices = new Notices(engine);
const views = {
  permission: new PermissionView(channel, onMessage),
  signin: new SignInView(engine, channel, onMessage),
  status: new StatusView(engine),
  adapters: new AdaptersView(engine),
  settings: new SettingsView(engine),
  speedtest: new SpeedTestView(engine),
  sharing: new SharingView(engine, onMessage),
};

// The views that each event changes.
const READERS = {
  report_current_state: ['signin', 'status', 'speedtest'],
  report_networks: ['adapters'],
  report_connection_stats: ['adapters', 'status'],
  report_connected_server: ['status'],
  report_user_location: ['status'],
  report_accounting_data: ['status'],
  report_login_params: ['signin'],
  report_connection_settings: ['settings'],
  report_privacy_settings: ['settings'],
  report_speedtest_results: ['speedtest'],
  report_networksharing_settings: ['sharing'],
  report_networksharing_sharesavailable: ['sharing'],
};

engine.onOpenCommands = [
  ['request_current_state', {}], ['request_networks', {}], ['request_connection_settings', {}],
  ['request_privacy_settings'], ['request_accounting_data', {}], ['request_connected_server', {}],
  ['request_user_location'], ['request_speedtest_results'], ['request_networksharing_settings'],
  ['request_networksharing_sharesavailable'], ['request_login_params'],
];

// ---- Drawing: the events of one burst are drawn once. A timer rather than an animation
// frame: frames stop while the window is hidden, and the page must be current when it shows.

const DASHBOARD = ['status', 'adapters', 'settings', 'speedtest', 'sharing'];
const dirty = new Set();
let pendingDraw = 0;
let drawnView = '';
let shown = true;
let reportedState = false;

function redraw(...names) {
  for (const name of names) dirty.add(name);
  if (!pendingDraw) pendingDraw = setTimeout(draw, 0);
}

function draw() {
  pendingDraw = 0;
  const state = engine.last.get('report_current_state');
  let current;
  if (views.permission.needed()) current = 'permission';
  else if (!engine.open || !state) current = 'offline';
  else if (state.state <= STATE.LOGGING_IN) current = 'signin';
  else current = 'dashboard';
  for (const name of ['permission', 'offline', 'signin', 'dashboard']) show($(`view-${name}`), name === current);
  document.body.dataset.view = current;

  const pill = $('state-pill');
  const words = current === 'permission' ? 'Set up' : current === 'offline' ? 'Offline' : stateWords(state.state);
  setText(pill, words);
  pill.dataset.state = current === 'dashboard' || current === 'signin' ? String(state.state) : current;

  if (current === 'offline') {
    setText($('offline-text'), engine.open ? 'Connected to the tunnel service; waiting for its state.'
      : `The Brevanto tunnel service does not answer at ${API_ADDRESS.replace('ws://', '').replace(/\/$/, '')}. ` +
        'Start it with \u201csudo systemctl start brevanto-tunnel\u201d (or run brevanto_tunnel_host) and make sure ' +
        'your user is in the group \u201cbrevanto\u201d. Brevanto keeps trying.');
  }
  // A view that has just come up is drawn whole; otherwise only what the events changed.
  const parts = current === 'dashboard' ? DASHBOARD : current === 'offline' ? [] : [current];
  const whole = current !== drawnView;
  drawnView = current;
  for (const name of parts) if (whole || dirty.has(name)) views[name].render();
  dirty.clear();
}

// ---- The engine.

engine.onEvent((name, payload) => {
  views.signin.event(name, payload);
  if (name === 'report_current_state' && !reportedState) {
    // The application's launch hold waits for this.
    reportedState = true;
    channel.post('dashboardHasState');
  }
  const readers = READERS[name];
  if (readers) redraw(...readers);
});

engine.onStatus(() => redraw(...DASHBOARD));
$('offline-retry').addEventListener('click', () => engine.retryNow());

// Statistics flow only while the window is shown; the adapters' usage is asked for with them.
function subscribeStats() {
  if (shown) engine.send('stat_subscribe', { enable: true });
}
function renew() {
  if (!shown) return;
  subscribeStats();
  engine.send('request_networks', {});
}
engine.onStatus((open) => { if (open) subscribeStats(); });
setInterval(renew, STATS_RENEW_MS);

// ---- The application.

views.permission.onChange(() => {
  notices.clear('permission');
  const refusal = views.permission.refusal();
  if (refusal) notices.show('permission', refusal);
  redraw('permission');
});
onMessage('onShow', () => {
  shown = true;
  renew();
  drawnView = '';
  redraw();
});
onMessage('onHide', () => { shown = false; });
onMessage('clearLocalUiState', () => localStorage.clear());
onMessage('showConnectStartupPopup', () => {
  channel.post('showConfirmPopup', {
    title: 'Connect when Brevanto starts?',
    msg: 'Brevanto can connect by itself whenever the tunnel service starts.',
    yesText: 'Connect at start', noText: 'Not now', groupId: 'startupConnect',
  });
});
onMessage('promptsYes', (data) => {
  if (data.cbGuid === 'startupConnect') engine.send('set_startup_connect', { connect: true });
});
onMessage('handleDeepLink', (data) => {
  const url = String(data.url || '');
  if (url.includes('/in-app/pasSettings')) selectTab('sharing');
  else if (/^https?:\/\//.test(url)) channel.post('windowOpenExternal', { url });
});

// ---- Tabs.

function selectTab(name) {
  for (const tab of document.querySelectorAll('#tabs [role=tab]')) {
    const selected = tab.dataset.tab === name;
    tab.setAttribute('aria-selected', String(selected));
    show($(`tab-${tab.dataset.tab}`), selected);
  }
  try { localStorage.setItem(TAB_KEY, name); } catch (error) { /* storage may be off */ }
  redraw(name);
}
for (const tab of document.querySelectorAll('#tabs [role=tab]')) tab.addEventListener('click', () => selectTab(tab.dataset.tab));
selectTab(localStorage.getItem(TAB_KEY) || 'adapters');

// ---- Start.

channel.announce();
channel.post('getPermissionList');
engine.connect();
redraw();
