// The sign-in view: e-mail and password, or the service's sign-in page in the browser.

import { $, setText } from './dom.js';
import { STATE } from './format.js';

// The service's web sign-in; it ends by opening a brevanto: link that carries the token
// back to the application, which hands it to the engine.
export const BROWSER_SIGN_IN_ADDRESS = 'https://brevanto.example/in-app/login';

export class SignInView {
  constructor(engine, channel, onMessage) {
    this.engine = engine;
    this.channel = channel;
    this.browserInProgress = false;
    this.keepingOpen = false;
    $('signin-form').addEventListener('submit', (event) => {
      event.preventDefault();
      const password = $('signin-password');
      // The popover stays open while the sign-in runs.
      this.keepOpen(true);
      // The application signs in over its own connection to the engine, which it checks.
      channel.post('signIn', { username: $('signin-email').value.trim(), password: password.value });
      password.value = '';
    });
    $('signin-browser').addEventListener('click', () => {
      channel.post('windowOpenExternal', { url: BROWSER_SIGN_IN_ADDRESS, args: { useAuth: true, signIn: '' } });
    });
    onMessage('setExternalAuthInProgress', (data) => {
      this.browserInProgress = Boolean(data.externalAuthInProgress);
      this.render();
    });
  }

  keepOpen(keep) {
    if (this.keepingOpen === keep) return;
    this.keepingOpen = keep;
    this.channel.post('isLoggingIn', { isLoggingIn: keep });
  }

  // The sign-in's end, good or bad, lets the popover close again.
  event(name, payload) {
    if (name === 'report_login_error' || (name === 'report_current_state' && payload && payload.state >= STATE.LOGGED_IN)) {
      this.keepOpen(false);
    }
  }

  render() {
    const state = this.engine.last.get('report_current_state');
    const signingIn = Boolean(state && state.state === STATE.LOGGING_IN);
    $('signin-submit').disabled = signingIn;
    $('signin-browser').disabled = this.browserInProgress;
    const params = this.engine.last.get('report_login_params');
    const email = $('signin-email');
    if (!email.value && params && params.username) email.value = params.username;
    setText($('signin-status'), signingIn ? 'Signing in\u2026'
      : this.browserInProgress ? 'Finish signing in in the browser window.' : '');
  }
}
