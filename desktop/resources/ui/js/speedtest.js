// The speed test view: start and cancel a test, and the stored results.

import { $, el, setText, show } from './dom.js';
import { message, rate, when } from './format.js';

export class SpeedTestView {
  constructor(engine) {
    this.engine = engine;
    $('speedtest-run').addEventListener('click', () => engine.send('speedtest', {}));
    $('speedtest-cancel').addEventListener('click', () => engine.send('cancel_speedtest'));
  }

  render() {
    const state = this.engine.last.get('report_current_state');
    const testing = Boolean(state && state.testingSpeed);
    const connected = Boolean(state && state.state === 6);
    $('speedtest-run').disabled = testing || !connected;
    show($('speedtest-cancel'), testing);
    setText($('speedtest-status'), testing ? 'Measuring the tunnel\u2026 this takes about half a minute.'
      : connected ? '' : 'Connect to run a speed test.');

    const results = this.engine.last.get('report_speedtest_results');
    const list = Array.isArray(results) ? results : [];
    $('speedtest-results').replaceChildren(...list.slice().reverse().map((result) => {
      const time = when(result.time);
      if (result.error) {
        return el('li', { class: 'error' }, el('span', { text: message(result.msg) || 'The speed test stopped.' }),
          el('span', { class: 'muted', text: time }));
      }
      return el('li', { class: 'result' },
        el('span', { class: 'strong', text: `\u2193 ${rate(result.download)}  \u2191 ${rate(result.upload)}` }),
        el('span', { class: 'muted', text: time }));
    }));
    show($('speedtest-empty'), list.length === 0);
  }
}
