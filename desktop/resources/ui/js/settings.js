// The settings view: the bonding mode, the transport, the kill switch and the connect at the
// tunnel service's start, each from the engine's last settings report.

import { $, setValue } from './dom.js';

export class SettingsView {
  constructor(engine) {
    this.engine = engine;
    $('setting-mode').addEventListener('change', (event) => {
      engine.send('set_connection_algorithm', { algorithm: event.target.value });
    });
    $('setting-transport').addEventListener('change', (event) => {
      engine.send('set_connection_transport', { transport_mode: event.target.value });
    });
    $('setting-killswitch').addEventListener('change', (event) => {
      engine.send('set_privacy_killswitch', { killswitch: event.target.checked });
    });
    $('setting-startup').addEventListener('change', (event) => {
      engine.send('set_startup_connect', { connect: event.target.checked });
    });
  }

  render() {
    const connection = this.engine.last.get('report_connection_settings');
    if (connection) {
      // The streaming mode's older name.
      setValue($('setting-mode'), connection.algorithm === 'VMM' ? 'STR' : connection.algorithm || 'SP');
      setValue($('setting-transport'), connection.transport_mode || 'auto');
      setValue($('setting-startup'), connection.startup_connect === true);
    }
    const privacy = this.engine.last.get('report_privacy_settings');
    if (privacy) setValue($('setting-killswitch'), privacy.killswitch === true);
  }
}
