// The sharing view: whether this device uses connections that nearby devices share, the
// sharing peers with their state, connecting by code, and pairing requests.

import { $, el, setValue, show } from './dom.js';
import { bytes } from './format.js';

export class SharingView {
  constructor(engine, onMessage) {
    this.engine = engine;
    // Pairing questions that the application passed on from its notices, by peer.
    this.requests = new Map();
    $('sharing-client').addEventListener('change', (event) => {
      engine.send('set_networksharing_client_enabled', { client_enabled: event.target.checked });
    });
    $('sharing-code-form').addEventListener('submit', (event) => {
      event.preventDefault();
      const code = $('sharing-code').value.trim();
      if (code) engine.send('connect_to_networkshare_connectcode', { connect_code: code });
    });
    onMessage('networkShareAuthRequest', (data) => this.ask(data, 'asks to use this device\u2019s connection', 'allow_networksharing_pair'));
    onMessage('networkSharePromptNewPeer', (data) => this.ask(data, 'is nearby and can share its connection', 'request_networksharing_pair'));
  }

  ask(data, words, command) {
    if (!data.uuid) return;
    this.requests.set(data.uuid, { name: data.displayName || data.uuid, words, command });
    this.render();
  }

  answer(uuid, yes) {
    const request = this.requests.get(uuid);
    this.requests.delete(uuid);
    if (request && request.command === 'allow_networksharing_pair') {
      this.engine.send(request.command, { uuid, allow: yes });
    } else if (request && yes) {
      this.engine.send(request.command, { uuid });
    }
    this.render();
  }

  render() {
    const settings = this.engine.last.get('report_networksharing_settings');
    if (settings) setValue($('sharing-client'), settings.client_enabled === true);

    $('sharing-requests').replaceChildren(...[...this.requests].map(([uuid, request]) =>
      el('li', { class: 'request' }, el('span', { text: `${request.name} ${request.words}.` }),
        el('span', {}, el('button', { text: 'Allow', onclick: () => this.answer(uuid, true) }),
          el('button', { text: 'Not now', onclick: () => this.answer(uuid, false) })))));

    const peers = this.engine.last.get('report_networksharing_sharesavailable');
    const list = Array.isArray(peers) ? peers.filter((peer) => peer && peer.uuid) : [];
    $('sharing-peers').replaceChildren(...list.map((peer) => {
      const host = peer.peer_as_host || {};
      const using = host.tunnelStatus > 0;
      const usage = host.usage && host.usage.total ? ` \u00b7 ${bytes(host.usage.total)} used` : '';
      return el('li', { class: 'peer', 'data-uuid': peer.uuid },
        el('span', {}, el('span', { class: 'strong', text: peer.display_name || peer.uuid }),
          el('span', { class: 'muted', text: (using ? ' \u00b7 in use' : peer.supports_host ? ' \u00b7 shares its connection' : '') + usage })),
        el('span', {},
          peer.supports_host && !using ? el('button', { text: 'Use', onclick: () => this.engine.send('reconnect_to_networkshare', { uuid: peer.uuid }) }) : null,
          el('button', { class: 'link', text: 'Forget', onclick: () => this.engine.send('unpair_networksharing_peer', { uuid: peer.uuid }) })));
    }));
    show($('sharing-empty'), list.length === 0);
  }
}
