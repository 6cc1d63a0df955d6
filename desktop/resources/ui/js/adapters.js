// The adapters view: every network adapter with its live rates, whether the tunnel may use
// it, its priority, its data limit and its usage.

import { $, el, setText, setValue, show } from './dom.js';
import { PRIORITY, bytes, rate } from './format.js';

const PRIORITY_CHOICES = [
  [PRIORITY.AUTOMATIC, 'Automatic'], [PRIORITY.ALWAYS, 'Always'], [PRIORITY.SECONDARY, 'Secondary'],
  [PRIORITY.BACKUP, 'Backup only'],
];
const GB = 1e9;
// The tunnel itself, not an adapter.
const TUNNEL_GUID = 'brevanto';

// Rates per adapter: every connection over it, tunnel and local proxy alike.
export function adapterRates(stats) {
  const rates = new Map();
  for (const connection of (stats && stats.connections) || []) {
    if (!connection.guid || connection.guid === TUNNEL_GUID) continue;
    const sum = rates.get(connection.guid) || { up: 0, down: 0, connected: false };
    sum.up += Number(connection.sndBps) || 0;
    sum.down += Number(connection.rcvBps) || 0;
    sum.connected = sum.connected || (connection.cnnct === true && connection.protocol !== 'proxy');
    rates.set(connection.guid, sum);
  }
  return rates;
}

export class AdaptersView {
  constructor(engine) {
    this.engine = engine;
    this.cards = new Map();
  }

  render() {
    const networks = this.engine.last.get('report_networks');
    const list = Array.isArray(networks) ? networks.filter((n) => n && n.guid) : [];
    const rates = adapterRates(this.engine.last.get('report_connection_stats'));
    const seen = new Set();
    for (const network of list) {
      seen.add(network.guid);
      let card = this.cards.get(network.guid);
      if (!card) {
        card = this.makeCard(network.guid);
        this.cards.set(network.guid, card);
        $('adapter-list').append(card.item);
      }
      this.fill(card, network, rates.get(network.guid) || { up: 0, down: 0, connected: false });
    }
    for (const [guid, card] of this.cards) {
      if (seen.has(guid)) continue;
      card.item.remove();
      this.cards.delete(guid);
    }
    show($('adapter-empty'), list.length === 0);
  }

  makeCard(guid) {
    const card = {};
    card.name = el('span', { class: 'strong' });
    card.kind = el('span', { class: 'muted' });
    card.enabled = el('input', { type: 'checkbox', 'aria-label': 'Use this adapter' });
    card.enabled.addEventListener('change', () => {
      this.engine.send('set_network_priority', {
        network: guid, priority: card.enabled.checked ? PRIORITY.AUTOMATIC : PRIORITY.NEVER });
    });
    card.up = el('span', { class: 'rate up' });
    card.down = el('span', { class: 'rate down' });
    card.usage = el('span', { class: 'muted' });
    card.priority = el('select', { 'aria-label': 'Priority' },
      ...PRIORITY_CHOICES.map(([value, words]) => el('option', { value: String(value), text: words })));
    card.priority.addEventListener('change', () => {
      this.engine.send('set_network_priority', { network: guid, priority: Number(card.priority.value) });
    });
    card.limit = el('input', { type: 'number', min: '0', step: '0.1', 'aria-label': 'Monthly data limit in GB' });
    card.limitSet = el('button', { text: 'Set', onclick: () => {
      const gigabytes = Math.max(0, Number(card.limit.value) || 0);
      this.engine.send('set_network_limit', { network: guid, max: Math.round(gigabytes * GB), resetDay: card.resetDay || 1 });
    } });
    card.item = el('li', { class: 'adapter', 'data-guid': guid },
      el('div', { class: 'row' },
        el('span', {}, el('span', { class: 'dot' }), card.name, ' ', card.kind),
        el('label', { class: 'switch' }, card.enabled, 'Use')),
      el('div', { class: 'row small' }, el('span', {}, card.up, ' ', card.down), card.usage),
      el('div', { class: 'row small' },
        el('label', {}, 'Priority ', card.priority),
        el('label', {}, 'Limit ', card.limit, ' GB ', card.limitSet)));
    return card;
  }

  fill(card, network, rates) {
    setText(card.name, network.name || network.description || network.guid);
    setText(card.kind, [network.type && network.type !== 'Unknown' ? network.type : '', network.isp].filter(Boolean).join(' \u00b7 '));
    const enabled = network.priority !== PRIORITY.NEVER;
    setValue(card.enabled, enabled);
    card.item.classList.toggle('disabled', !enabled);
    card.item.classList.toggle('connected', rates.connected || network.connectionState === 2);
    setText(card.up, `\u2191 ${rate(rates.up)}`);
    setText(card.down, `\u2193 ${rate(rates.down)}`);
    card.up.dataset.bps = String(rates.up);
    card.down.dataset.bps = String(rates.down);
    const limits = network.limits || {};
    card.resetDay = limits.resetDay;
    const used = `${bytes(limits.usage)} this month, ${bytes(limits.usageDaily)} today`;
    setText(card.usage, limits.max > 0 ? `${used} of ${bytes(limits.max)}` : used);
    card.priority.disabled = !enabled;
    if (enabled) setValue(card.priority, PRIORITY_CHOICES.some(([v]) => v === network.priority) ? network.priority : PRIORITY.AUTOMATIC);
    setValue(card.limit, limits.max > 0 ? +(limits.max / GB).toFixed(2) : 0);
  }
}
