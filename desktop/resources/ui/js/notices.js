// The notice strip: every error the engine reports, in words, until the user dismisses it
// or the engine reports that the cause has gone.

import { $, el } from './dom.js';
import { message } from './format.js';

// Words for an error type when the engine sent no text of its own.
const TYPE_WORDS = {
  1: 'The Brevanto service could not be reached. Check that this computer is online, then try again.',
  2: 'The Brevanto service had a problem. Try again in a minute.',
  3: 'The e-mail address or the password is not right. Check them and sign in again.',
  4: 'The list of Brevanto servers could not be loaded. Check that this computer is online, then try again.',
  5: 'There is a problem with this account. Sign in on the Brevanto web site to see what it is.',
  6: 'Too many attempts. Wait a few minutes, then try again.',
  7: 'Your sign-in has expired. Sign in again.',
  8: 'The tunnel device could not be set up. Restart the Brevanto tunnel service and try again.',
  9: 'No server can be used from your region.',
  10: 'This account is signed in on too many devices. Sign out on another device, then try again.',
  11: 'Your team does not allow this change.',
  12: 'Your account does not allow this change.',
  13: 'That value is not accepted. Check it and try again.',
};

const CREDENTIAL_ERROR = 3;
const ERROR_EVENTS = ['report_login_error', 'report_connect_error', 'report_settings_error',
  'report_account_check_result', 'report_log_result'];

export function wordsFor(payload) {
  return message(payload && payload.msg) || TYPE_WORDS[payload && payload.type] || '';
}

export class Notices {
  constructor(engine) {
    this.list = $('notices');
    this.shown = new Map();
    this.signedOut = false;
    this.signInAdvice = false;
    engine.onEvent((name, payload) => this.event(name, payload || {}));
  }

  event(name, payload) {
    if (name === 'report_connect_error' && payload.type === CREDENTIAL_ERROR && this.signedOut) {
      // A connect asked for before the sign-in: the engine connects once signed in.
      this.show(name, 'Sign in to connect.');
      this.signInAdvice = true;
    } else if (ERROR_EVENTS.includes(name)) {
      if (name === 'report_connect_error') this.signInAdvice = false;
      if (!payload.type) {
        // A success of the same kind ends the earlier error.
        this.clear(name);
        return;
      }
      this.show(name, wordsFor(payload));
    } else if (name === 'report_system_error') {
      const words = message(payload.msg);
      if (words) this.show(name, words);
    } else if (name === 'report_network_overlimit') {
      this.show(`${name}:${payload.guid}`, `${payload.name || payload.guid} has reached its data limit.`);
    } else if (name === 'report_current_state') {
      const signedIn = payload.state >= 2;
      if (signedIn) this.clear('report_login_error');
      // Signed in, the sign-in advice is done; connected, every connect error is.
      if ((signedIn && this.signInAdvice) || payload.state === 6) this.clear('report_connect_error');
      if (signedIn) this.signInAdvice = false;
      this.signedOut = payload.state <= 1;
    }
  }

  // One notice per key; a newer text replaces the older one.
  show(key, text) {
    if (!text) return;
    this.clear(key);
    const notice = el('div', { class: 'notice', 'data-key': key },
      el('span', { text }),
      el('button', { class: 'link', 'aria-label': 'Dismiss', text: '\u00d7', onclick: () => this.clear(key) }));
    this.shown.set(key, notice);
    this.list.append(notice);
  }

  clear(key) {
    const notice = this.shown.get(key);
    if (!notice) return;
    notice.remove();
    this.shown.delete(key);
  }
}
