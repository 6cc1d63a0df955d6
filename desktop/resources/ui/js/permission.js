// The set-up view: the application's permission to run the tunnel (the "vpn" entry), the
// tunnel service (the "systemExtension" entry) and notices ("push").

import { $, el, setText, show } from './dom.js';

const WORDS = {
  vpn: ['Use the Brevanto tunnel service', 'Allowed', 'Not allowed yet'],
  systemExtension: ['Tunnel service installed and usable', 'Ready',
    'Not found: install the brevanto-tunnel service or start brevanto_tunnel_host, and add your user to the group "brevanto"'],
  push: ['Notifications', 'Allowed', 'Not asked yet'],
};

export class PermissionView {
  constructor(channel, onMessage) {
    this.channel = channel;
    this.permissions = null;
    this.pending = false;
    this.refused = false;
    $('permission-allow').addEventListener('click', () => {
      this.refused = false;
      channel.post('runPermission', { permissionId: 'vpn' });
    });
    $('permission-notifications').addEventListener('click', () => channel.post('runPermission', { permissionId: 'push' }));
    onMessage('setPermissionList', (data) => {
      const list = data.permissionObject && data.permissionObject.permissions;
      this.permissions = Array.isArray(list) ? list : [];
      this.changed();
    });
    onMessage('setVpnPermissionRequestPending', (data) => {
      this.pending = Boolean(data.active);
      this.changed();
    });
    onMessage('completePermission', (data) => {
      this.refused = data.allowed === false;
      // The list is asked for again: the answer says what holds now.
      channel.post('getPermissionList');
      this.changed();
    });
    this.listeners = new Set();
  }

  onChange(listener) { this.listeners.add(listener); }
  changed() { for (const listener of this.listeners) listener(); }

  // Known and not granted: the page shows this view.
  needed() {
    if (!this.permissions) return false;
    const vpn = this.permissions.find((entry) => entry.id === 'vpn');
    return Boolean(vpn && !vpn.enabled);
  }

  render() {
    const list = $('permission-list');
    list.replaceChildren(...(this.permissions || []).map((entry) => {
      const words = WORDS[entry.id] || [entry.id, 'Allowed', 'Not allowed'];
      return el('li', { class: entry.enabled ? 'ok' : 'missing', 'data-id': entry.id },
        el('span', { text: words[0] }), el('span', { class: 'muted', text: entry.enabled ? words[1] : words[2] }));
    }));
    const allow = $('permission-allow');
    allow.disabled = this.pending;
    setText(allow, this.pending ? 'Setting up\u2026' : this.refused ? 'Try again' : 'Allow');
    const push = (this.permissions || []).find((entry) => entry.id === 'push');
    show($('permission-notifications'), Boolean(push && !push.enabled));
  }

  // Words for the notice strip after a refused request.
  refusal() {
    return this.refused
      ? 'The tunnel could not be set up. Install the brevanto-tunnel service (or start brevanto_tunnel_host) and make sure your user is in the group "brevanto", then choose Try again.'
      : '';
  }
}
