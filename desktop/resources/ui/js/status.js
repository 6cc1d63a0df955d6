// The status view: the state, the server and the location, connect and disconnect, the
// tunnel's rate and the account.

import { $, setText } from './dom.js';
import { STATE, rate } from './format.js';

const BUSY = [STATE.LOGGING_IN, STATE.AUTO_CONNECTING, STATE.CONNECTING, STATE.DISCONNECTING];

export class StatusView {
  constructor(engine) {
    this.engine = engine;
    $('status-connect').addEventListener('click', () => {
      const state = this.state();
      if (state === STATE.CONNECTED || state === STATE.CONNECTING || state === STATE.AUTO_CONNECTING) {
        engine.send('server_disconnect', {});
      } else {
        engine.send('server_auto_connect', { server: 'auto' });
      }
    });
    $('status-signout').addEventListener('click', () => engine.send('logout', {}));
  }

  state() {
    const report = this.engine.last.get('report_current_state');
    return report ? report.state : undefined;
  }

  render() {
    const state = this.state();
    const connected = state === STATE.CONNECTED;
    const button = $('status-connect');
    setText(button, connected || state === STATE.CONNECTING || state === STATE.AUTO_CONNECTING ? 'Disconnect' : 'Connect');
    button.disabled = state === STATE.DISCONNECTING || state === STATE.OVERLIMIT;
    button.classList.toggle('busy', BUSY.includes(state));

    const server = this.engine.last.get('report_connected_server');
    const where = server && (server.longName || server.city || server.dc);
    setText($('status-server'), connected && where ? `${where}${server.city && server.longName ? ` \u00b7 ${server.city}` : ''}`
      : connected ? 'Connected' : state === STATE.OVERLIMIT ? 'Data limit reached' : 'Not connected');
    const location = this.engine.last.get('report_user_location');
    const isp = location && location.isp && location.isp.isp;
    const country = location && location.countryCode;
    setText($('status-location'), [country && `Your location: ${country}`, isp].filter(Boolean).join(' \u00b7 '));

    const tunnel = tunnelRates(this.engine.last.get('report_connection_stats'));
    setText($('status-rate'), connected ? `\u2191 ${rate(tunnel.up)}  \u2193 ${rate(tunnel.down)}` : '');
    const account = this.engine.last.get('report_accounting_data');
    setText($('status-account'), (account && account.email) || '');
  }
}

// The whole tunnel's rates: the engine's entry for the tunnel itself.
export function tunnelRates(stats) {
  const entry = stats && Array.isArray(stats.connections)
    ? stats.connections.find((c) => c.guid === 'brevanto' && !c.protocol) : null;
  return { up: entry ? entry.sndBps : 0, down: entry ? entry.rcvBps : 0 };
}
