// The gateway's web GUI: one page, no framework. Every text that comes
// from the server or the user reaches the page only as text nodes or
// form values (see el()); nothing is ever parsed as HTML.
'use strict';

(function () {
  const GW = (window.GW = window.GW || {});

  // ---- SMS length (no DOM) -------------------------------------------

  // GSM 7-bit default alphabet, 3GPP TS 23.038, codes 0x00-0x7F in order
  // (0x1B is the escape to the extension table).
  const GSM_BASIC =
    '@\u00a3$\u00a5\u00e8\u00e9\u00f9\u00ec\u00f2\u00c7\n\u00d8\u00f8\r\u00c5\u00e5' + // 0x00
    '\u0394_\u03a6\u0393\u039b\u03a9\u03a0\u03a8\u03a3\u0398\u039e\x1b\u00c6\u00e6\u00df\u00c9' + // 0x10
    ' !"#\u00a4%&\'()*+,-./' + // 0x20
    '0123456789:;<=>?' + // 0x30
    '\u00a1ABCDEFGHIJKLMNO' + // 0x40
    'PQRSTUVWXYZ\u00c4\u00d6\u00d1\u00dc\u00a7' + // 0x50
    '\u00bfabcdefghijklmno' + // 0x60
    'pqrstuvwxyz\u00e4\u00f6\u00f1\u00fc\u00e0'; // 0x70
  // The extension table: escape + 0x0A form feed, 0x14 ^, 0x28 {, 0x29 },
  // 0x2F \, 0x3C [, 0x3D ~, 0x3E ], 0x40 |, 0x65 euro sign.
  const GSM_EXTENSION = '\f^{}\\[~]|\u20ac';

  // Septets the server would send for one character, 0 when the server
  // sends the text as UCS2 instead. The server takes GSM only for
  // ISO-8859-1 characters that come back unchanged through its 7-bit
  // converter: so not the euro sign or the Greek capitals (not ISO-8859-1),
  // not the escape code itself, and not form feed (the converter has no
  // code for it).
  function gsmSeptets(ch) {
    if (ch.length !== 1 || ch.charCodeAt(0) > 0xff || ch === '\x1b' || ch === '\f') return 0;
    if (GSM_BASIC.indexOf(ch) >= 0) return 1;
    if (GSM_EXTENSION.indexOf(ch) >= 0) return 2;
    return 0;
  }

  // {characters, parts, encoding}: characters are septets for GSM 7-bit
  // (an extension character counts 2) and UTF-16 units for UCS2. The parts:
  // 160 septets in one message, else 153 per part, and a part never ends
  // between an escape and its code; UCS2 70 in one, else 67 per part.
  function countSms(text) {
    text = text == null ? '' : String(text);
    const weights = [];
    let septets = 0;
    let gsm = true;
    for (const ch of text) {
      const w = gsmSeptets(ch);
      if (!w) {
        gsm = false;
        break;
      }
      weights.push(w);
      septets += w;
    }
    if (gsm) {
      let parts = septets === 0 ? 0 : 1;
      if (septets > 160) {
        let used = 0;
        for (const w of weights) {
          if (used + w > 153) {
            parts++;
            used = 0;
          }
          used += w;
        }
      }
      return { characters: septets, parts: parts, encoding: 'GSM 7-bit' };
    }
    const units = text.length;
    return { characters: units, parts: units <= 70 ? 1 : Math.ceil(units / 67), encoding: 'UCS2' };
  }

  function formatCount(c) {
    return c.characters + ' characters \u00b7 ' + c.parts + ' parts \u00b7 ' + c.encoding;
  }

  GW.countSms = countSms;
  GW.formatCount = formatCount;

  if (typeof document === 'undefined') return;

  // ---- DOM helpers ---------------------------------------------------

  // el('p', {class: 'x'}, 'text', child): attributes by setAttribute (never
  // an event handler attribute), 'on' for listeners, 'value'/'checked'/
  // 'selected'/'disabled' as properties, children as nodes or text nodes.
  function el(tag, attrs, ...kids) {
    const e = document.createElement(tag);
    for (const k of kids.flat(Infinity)) {
      if (k == null || k === false) continue;
      e.append(k instanceof Node ? k : document.createTextNode(String(k)));
    }
    if (attrs) {
      for (const name of Object.keys(attrs)) {
        const v = attrs[name];
        if (name === 'on') {
          for (const ev of Object.keys(v)) e.addEventListener(ev, v[ev]);
        } else if (name === 'value') {
          e.value = v == null ? '' : String(v);
        } else if (name === 'checked' || name === 'selected' || name === 'disabled' || name === 'hidden') {
          e[name] = !!v;
        } else if (/^on/i.test(name)) {
          throw new Error('no event handler attributes');
        } else if (v != null && v !== false) {
          e.setAttribute(name, v === true ? '' : String(v));
        }
      }
    }
    return e;
  }
  GW.el = el;

  function clear(node) {
    while (node.firstChild) node.removeChild(node.firstChild);
    return node;
  }

  let uid = 0;
  const nextId = (p) => p + '-' + ++uid;

  // A labelled field; returns {row, input}.
  function field(label, input, hint) {
    const id = input.id || (input.id = nextId('f'));
    const kids = [el('label', { for: id }, label), input];
    if (hint) {
      const h = el('span', { class: 'hint', id: id + '-hint' }, hint);
      input.setAttribute('aria-describedby', h.id);
      kids.push(h);
    }
    const row = el('div', { class: input.type === 'checkbox' ? 'field check' : 'field' }, kids);
    return row;
  }
  const input = (attrs) => el('input', Object.assign({ type: 'text' }, attrs));
  function select(options, value, attrs) {
    const s = el('select', attrs || null, options.map((o) => el('option', { value: o[0] }, o[1])));
    if (value != null) s.value = String(value);
    return s;
  }
  const button = (text, onclick, attrs) =>
    el('button', Object.assign({ type: 'button', on: { click: onclick } }, attrs || {}), text);

  // A message area: role alert for errors, status for results; hidden when
  // empty so there is never an empty alert on the page.
  function notice(role) {
    const n = el('p', { role: role, class: role === 'alert' ? 'error' : 'ok', hidden: true });
    n.show = (text) => {
      n.textContent = text || '';
      n.hidden = !text;
      if (text && role === 'alert' && n.scrollIntoView) n.scrollIntoView({ block: 'nearest' });
    };
    return n;
  }

  function table(headers, rows, caption) {
    const t = el(
      'table',
      null,
      caption ? el('caption', null, caption) : null,
      el('thead', null, el('tr', null, headers.map((h) => el('th', { scope: 'col' }, h)))),
      el('tbody', null, rows)
    );
    return el('div', { class: 'scroll', role: 'region', 'aria-label': caption || headers.join(', '), tabindex: '0' }, t);
  }
  const cell = (...kids) => el('td', null, kids);
  const show = (v) => (v == null || v === '' ? '\u2014' : String(v));
  const yesno = (v) => (v == null ? 'unknown' : v ? 'yes' : 'no');
  const list = (s) =>
    String(s || '')
      .split(',')
      .map((x) => x.trim())
      .filter((x) => x);
  const q = encodeURIComponent;

  // ---- the API ---------------------------------------------------------

  const state = { user: null, csrf: null, timers: [], page: null };

  class ApiError extends Error {
    constructor(status, code, message) {
      super(message);
      this.status = status;
      this.code = code;
    }
  }

  async function api(method, path, body) {
    const opts = { method: method, headers: { Accept: 'application/json' }, credentials: 'same-origin', cache: 'no-store' };
    if (method !== 'GET' && method !== 'HEAD') {
      opts.headers['Content-Type'] = 'application/json';
      if (state.csrf) opts.headers['X-CSRF-Token'] = state.csrf;
      if (method !== 'DELETE' || body !== undefined) opts.body = JSON.stringify(body === undefined ? {} : body);
    }
    let r;
    try {
      r = await fetch(path, opts);
    } catch (e) {
      throw new ApiError(0, 'network', 'The gateway cannot be reached.');
    }
    const text = await r.text();
    let data = null;
    try {
      data = text ? JSON.parse(text) : null;
    } catch (e) {
      data = null;
    }
    if (!r.ok) {
      const err = data && data.error ? data.error : {};
      let message = err.message || r.statusText || 'HTTP ' + r.status;
      const retry = r.headers.get('Retry-After');
      if (r.status === 429 && retry) message += ' (try again in ' + retry + ' s)';
      const e = new ApiError(r.status, err.code || 'http_' + r.status, message);
      if (r.status === 401 && path !== '/gui/login') {
        e.signedOut = true;
        signedOut();
      }
      throw e;
    }
    return data;
  }
  GW.api = api;

  const errText = (e) => (e && e.code ? e.message + ' (' + e.code + ')' : String((e && e.message) || e));

  // Runs an action, showing its error in the alert; false on failure.
  async function attempt(p, fn) {
    const alert = p.alert;
    alert.show('');
    try {
      await fn();
      return true;
    } catch (e) {
      if (e && e.signedOut) return false;
      alert.show(errText(e));
      return false;
    }
  }

  // A change: the previous result goes, then as attempt().
  function act(p, fn) {
    if (p.status) p.status.show('');
    return attempt(p, fn);
  }

  // ---- shell -----------------------------------------------------------

  const main = document.getElementById('main');
  const nav = document.getElementById('nav');
  const who = document.getElementById('who');

  function stopTimers() {
    state.timers.forEach((t) => clearTimeout(t));
    state.timers = [];
  }
  function later(fn, ms) {
    const t = setTimeout(fn, ms);
    state.timers.push(t);
    return t;
  }

  // A page: h1, an alert and a status; returns the parts.
  function page(title) {
    stopTimers();
    clear(main);
    document.title = title + ' \u2013 SMS gateway';
    const h1 = el('h1', { tabindex: '-1' }, title);
    const alert = notice('alert');
    const status = notice('status');
    const body = el('div', { class: 'body' });
    main.append(h1, alert, status, body);
    return { h1: h1, alert: alert, status: status, body: body, token: ++pageToken };
  }
  let pageToken = 0;
  const current = (p) => p.token === pageToken;

  function signedOut() {
    state.user = null;
    state.csrf = null;
    nav.hidden = true;
    who.textContent = '';
    showLogin();
  }

  function signedIn(d) {
    state.user = d.user;
    state.csrf = d.csrf;
    nav.hidden = false;
    who.textContent = d.user ? 'Signed in as ' + d.user : '';
    route();
  }

  function showLogin() {
    const p = page('Sign in');
    const user = input({ name: 'user', autocomplete: 'username', required: true, value: 'admin' });
    const pass = input({ type: 'password', name: 'password', autocomplete: 'current-password', required: true });
    const form = el(
      'form',
      {
        class: 'card',
        novalidate: true,
        on: {
          submit: async (ev) => {
            ev.preventDefault();
            let d;
            const ok = await attempt(p, async () => {
              d = await api('POST', '/gui/login', { user: user.value, password: pass.value });
            });
            pass.value = '';
            if (ok) signedIn(d);
            else pass.focus();
          },
        },
      },
      field('User', user),
      field('Password', pass),
      el('button', { type: 'submit' }, 'Sign in')
    );
    p.body.append(
      form,
      el('p', { class: 'hint' }, 'No password set yet? On the gateway, run ', el('code', null, 'apigate admin-password'), '.')
    );
    user.focus();
  }

  document.getElementById('signout').addEventListener('click', async () => {
    try {
      await api('POST', '/gui/logout', {});
    } catch (e) {
      /* signed out either way */
    }
    signedOut();
  });

  const PAGES = {
    dashboard: dashboardPage,
    send: sendPage,
    sent: sentPage,
    inbox: inboxPage,
    contacts: contactsPage,
    groups: groupsPage,
    triggers: triggersPage,
    settings: settingsPage,
    events: eventsPage,
  };

  function route() {
    if (!state.user) return;
    let name = location.hash.replace(/^#\/?/, '');
    if (!PAGES[name]) name = 'dashboard';
    for (const a of nav.querySelectorAll('a')) {
      if (a.getAttribute('href') === '#' + name) a.setAttribute('aria-current', 'page');
      else a.removeAttribute('aria-current');
    }
    state.page = name;
    const p = PAGES[name]();
    if (p && p.h1) p.h1.focus();
  }
  window.addEventListener('hashchange', route);

  // ---- Dashboard -------------------------------------------------------

  function dl(title, pairs) {
    return el(
      'section',
      { class: 'card' },
      el('h2', null, title),
      el('dl', null, pairs.map((kv) => [el('dt', null, kv[0]), el('dd', null, kv[1])]))
    );
  }
  function signal(rssi) {
    if (rssi == null) return 'unknown';
    if (rssi >= 0 && rssi <= 31) return rssi + ' (' + (-113 + 2 * rssi) + ' dBm)';
    return rssi + ' (not known to the modem)';
  }
  function running(x) {
    return x && x.running ? 'running' + (x.pid != null ? ' (pid ' + x.pid + ')' : '') : 'not running';
  }

  function dashboardPage() {
    const p = page('Dashboard');
    const view = el('div', { class: 'grid' });
    const stamp = el('p', { class: 'hint' });
    p.body.append(stamp, view);
    async function load() {
      let d;
      const ok = await attempt(p, async () => {
        d = await api('GET', '/api/v1/gui/dashboard');
      });
      if (!current(p)) return;
      if (ok && d) render(d);
      later(load, 5000);
    }
    function render(d) {
      const m = d.modem || {},
        dr = d.driver || {},
        msg = d.messages || {},
        j = d.jobs_waiting || {},
        ib = d.inbox || {},
        dv = d.delivery || {},
        lg = d.log || {};
      const problems = d.problems || [];
      clear(view).append(
        dl('Gateway', [
          ['State', d.healthy ? 'healthy' : 'not healthy'],
          ['Problems', problems.length ? el('ul', null, problems.map((x) => el('li', null, x))) : 'none'],
          ['msghub', running(d.msghub)],
          ['Driver', running(dr) + (dr.device ? ' on ' + dr.device : '') + (dr.dialout ? ', line lent out for dial-out' : '')],
        ]),
        dl('Modem', [
          ['Ready', yesno(dr.modem_ready)],
          ['SIM', show(m.sim) + (m.sim_ready == null ? '' : m.sim_ready ? ' (ready)' : ' (not ready)')],
          ['Signal', signal(m.signal_rssi)],
        ]),
        dl('Messages', [
          ['Sent since start', show(msg.sent_total)],
          ['Failed since start', show(msg.failed_since_start)],
          ['Received since start', show(msg.received_since_start)],
          ['Sent per minute', show(msg.sent_per_minute)],
          ['Received per minute', show(msg.received_per_minute)],
          ['Jobs waiting', show(j.total) + ' (priority 1: ' + show(j.priority_1) + ', 2: ' + show(j.priority_2) + ', 3: ' + show(j.priority_3) + ')'],
        ]),
        dl('Inbox', [
          ['inboxkeeper', ib.running ? 'running' : 'not running'],
          ['Stored', show(ib.stored)],
          ['Unread', show(ib.unread)],
        ]),
        dl('Delivery', [
          ['Push delivery', dv.enabled ? 'on' : 'off'],
          ['postrelay', dv.client_running ? 'running' : 'not running'],
          ['Undelivered', show(dv.undelivered)],
          ['Last success', show(dv.last_success)],
          ['Last failure', show(dv.last_failure)],
        ]),
        dl('Log', [
          ['Source', lg.source || 'not available'],
          [
            'Last errors',
            lg.last_errors && lg.last_errors.length ? el('ul', null, lg.last_errors.map((x) => el('li', null, x))) : 'none',
          ],
        ])
      );
      stamp.textContent = 'Updated ' + new Date().toLocaleTimeString();
    }
    load();
    return p;
  }

  // ---- Send ------------------------------------------------------------

  const FINAL = { sent: 1, failed: 1, partly_failed: 1, unknown: 1 };
  const PRIORITIES = [
    ['1', 'Low'],
    ['2', 'Normal'],
    ['3', 'High'],
  ];

  async function loadNames(contactsList, groupsList) {
    try {
      const c = await api('GET', '/api/v1/contacts?start=1&limit=100');
      clear(contactsList).append(...(c.contacts || []).map((x) => el('option', { value: x.name }, x.number)));
      if (groupsList) {
        const g = await api('GET', '/api/v1/groups?start=1&limit=100');
        clear(groupsList).append(...(g.groups || []).map((x) => el('option', { value: x.name })));
      }
      return c.contacts || [];
    } catch (e) {
      return []; // completion is a convenience
    }
  }

  function sendPage() {
    const p = page('Send');
    const cl = el('datalist', { id: nextId('dl') });
    const gl = el('datalist', { id: nextId('dl') });
    const to = input({ inputmode: 'tel', autocomplete: 'off' });
    const contacts = input({ list: cl.id, autocomplete: 'off' });
    const groups = input({ list: gl.id, autocomplete: 'off' });
    const everybody = input({ type: 'checkbox' });
    const text = el('textarea', { rows: '5', required: true });
    const count = el('p', { class: 'count', id: nextId('count') });
    text.setAttribute('aria-describedby', count.id);
    const prio = select(PRIORITIES, '2');
    const progress = notice('status');
    const update = () => {
      count.textContent = formatCount(countSms(text.value));
    };
    text.addEventListener('input', update);
    everybody.addEventListener('change', () => {
      to.disabled = contacts.disabled = groups.disabled = everybody.checked;
    });
    update();
    const form = el(
      'form',
      {
        class: 'card',
        novalidate: true,
        on: {
          submit: async (ev) => {
            ev.preventDefault();
            const body = { text: text.value, priority: Number(prio.value) };
            if (everybody.checked) body.everybody = true;
            else {
              if (list(to.value).length) body.to = list(to.value).map((n) => n.replace(/[\s\-()./]/g, ''));
              if (list(contacts.value).length) body.contacts = list(contacts.value);
              if (list(groups.value).length) body.groups = list(groups.value);
            }
            progress.show('');
            let d;
            const ok = await attempt(p, async () => {
              d = await api('POST', '/api/v1/messages', body);
            });
            if (ok) follow(d.id, d.state, null);
          },
        },
      },
      field('Numbers', to, 'Phone numbers, separated by commas'),
      field('Contacts', contacts, 'Address-book names, separated by commas'),
      field('Groups', groups, 'Group names, separated by commas'),
      field('Everybody in the address book', everybody),
      field('Message', text),
      count,
      field('Priority', prio),
      el('button', { type: 'submit' }, 'Send'),
      progress,
      cl,
      gl
    );
    p.body.append(form);
    loadNames(cl, gl);

    // Follows the latest message until its state is final.
    let following = 0;
    function follow(id, st, reason, polls) {
      if (!polls) following = id;
      if (following !== id || !current(p)) return;
      progress.show('Message ' + id + ': ' + st + (reason ? ' \u2013 ' + reason : ''));
      if (FINAL[st] || (polls || 0) > 400) return;
      later(async () => {
        try {
          const m = await api('GET', '/api/v1/messages/' + q(id));
          follow(id, m.state, m.reason, (polls || 0) + 1);
        } catch (e) {
          if (!e.signedOut) p.alert.show(errText(e));
        }
      }, 1500);
    }
    return p;
  }

  // ---- paging ------------------------------------------------------------

  // Previous/next buttons and "a-b of n"; first is the page's first index.
  function pager(first, shown, total, size, base, go) {
    const prev = button('Previous page', () => go(Math.max(base, first - size)), { disabled: first <= base });
    const next = button('Next page', () => go(first + size), { disabled: first + shown - base >= total });
    const from = shown ? first - base + 1 : 0;
    return el(
      'div',
      { class: 'pager' },
      prev,
      el('span', null, from + '\u2013' + (first - base + shown) + ' of ' + total),
      next
    );
  }

  // ---- Sent --------------------------------------------------------------

  function sentPage() {
    const p = page('Sent');
    const box = el('div');
    p.body.append(box);
    async function load(start) {
      let d;
      if (!(await attempt(p, async () => (d = await api('GET', '/api/v1/messages?start=' + start + '&limit=20')))))
        return;
      const rows = (d.messages || []).map((m) =>
        el('tr', null, cell(m.id), cell(m.state), cell(show(m.status_code)), cell(show(m.reason)), cell(show(m.created)), cell(show(m.updated)))
      );
      clear(box).append(
        table(['ID', 'State', 'Status code', 'Reason', 'Created', 'Updated'], rows, 'Messages sent through the API'),
        pager(start, rows.length, d.total || 0, 20, 0, load)
      );
    }
    load(0);
    return p;
  }

  // ---- Inbox -------------------------------------------------------------

  function messageText(m) {
    if (m.text != null) return el('span', { class: 'text' }, m.text);
    return el('span', null, '8-bit data: ', el('code', null, m.data_hex || ''));
  }

  function inboxPage() {
    const p = page('Inbox');
    const box = el('div');
    const ask = el('div', { class: 'confirm', hidden: true });
    const clearBtn = button('Clear inbox', () => {
      clear(ask).append(
        el('p', null, 'Delete every message in the modem\u2019s inbox?'),
        button('Yes, clear the inbox', async () => {
          ask.hidden = true;
          if (await act(p, () => api('POST', '/api/v1/gui/inbox/clear', {}))) {
            p.status.show('The inbox was cleared.');
            load(1);
          }
          clearBtn.focus();
        }),
        button('Cancel', () => {
          ask.hidden = true;
          clearBtn.focus();
        })
      );
      ask.hidden = false;
      ask.querySelector('button').focus();
    });
    p.body.append(el('div', { class: 'actions' }, clearBtn), ask, box);
    async function load(start) {
      let d;
      if (!(await attempt(p, async () => (d = await api('GET', '/api/v1/gui/inbox?start=' + start))))) return;
      const first = d.start || start;
      const rows = (d.messages || []).map((m) =>
        el('tr', null, cell(m.sender), cell(m.date), cell(m.time), cell(show(m.status)), cell(show(m.encoding)), cell(messageText(m)))
      );
      clear(box).append(
        table(['Sender', 'Date', 'Time', 'Status', 'Encoding', 'Text'], rows, 'Received messages'),
        pager(first, rows.length, d.total || 0, 10, 1, load)
      );
    }
    load(1);
    return p;
  }

  // ---- Address book ------------------------------------------------------

  // A small CSV reader (quotes, doubled quotes, CRLF) for the preview.
  function parseCsv(text, max) {
    const rows = [];
    let row = [],
      cur = '',
      quoted = false;
    for (let i = 0; i < text.length && rows.length < max; i++) {
      const c = text[i];
      if (quoted) {
        if (c === '"' && text[i + 1] === '"') (cur += '"'), i++;
        else if (c === '"') quoted = false;
        else cur += c;
      } else if (c === '"' && cur === '') quoted = true;
      else if (c === ',') row.push(cur), (cur = '');
      else if (c === '\n' || c === '\r') {
        if (c === '\r' && text[i + 1] === '\n') i++;
        row.push(cur);
        rows.push(row);
        (row = []), (cur = '');
      } else cur += c;
    }
    if ((cur !== '' || row.length) && rows.length < max) row.push(cur), rows.push(row);
    return rows;
  }
  GW.parseCsv = parseCsv;

  function contactForm(title, c, submitText, onsave, oncancel) {
    const name = input({ required: true, maxlength: '49', value: c.name || '' });
    const number = input({ required: true, inputmode: 'tel', value: c.number || '' });
    const desc = input({ maxlength: '199', value: c.description || '' });
    const groups = c.groups !== undefined ? input({ value: '' }) : null;
    const form = el(
      'form',
      {
        class: 'card',
        novalidate: true,
        on: {
          submit: (ev) => {
            ev.preventDefault();
            const body = { name: name.value.trim(), number: number.value.trim(), description: desc.value };
            if (groups && list(groups.value).length) body.groups = list(groups.value);
            onsave(body);
          },
        },
      },
      el('h2', null, title),
      field('Name', name),
      field('Number', number),
      field('Description', desc),
      groups ? field('Groups', groups, 'Group names, separated by commas') : null,
      el('div', { class: 'actions' }, el('button', { type: 'submit' }, submitText), oncancel ? button('Cancel', oncancel) : null)
    );
    form.first = name;
    return form;
  }

  function contactsPage() {
    const p = page('Address book');
    const search = input({ type: 'search', maxlength: '49' });
    const box = el('div');
    const editBox = el('div');
    let start = 1;
    const searchForm = el(
      'form',
      {
        class: 'inline',
        role: 'search',
        on: {
          submit: (ev) => {
            ev.preventDefault();
            load(1);
          },
        },
      },
      field('Search by name', search),
      el('button', { type: 'submit' }, 'Search')
    );
    const add = contactForm('Add a contact', { groups: [] }, 'Add contact', async (body) => {
      if (await act(p, () => api('POST', '/api/v1/contacts', body))) {
        p.status.show('Contact ' + body.name + ' added.');
        add.reset();
        load(start);
      }
    });
    p.body.append(
      searchForm,
      el('p', { class: 'actions' }, el('a', { href: '/api/v1/gui/contacts.csv', download: 'contacts.csv', class: 'button' }, 'Export CSV')),
      box,
      editBox,
      add,
      importForm(p, () => load(1))
    );

    const key = (c) => '?name=' + q(c.name) + '&number=' + q(c.number);
    // The edit form takes the add form's place, so each label is there once.
    function done() {
      clear(editBox);
      add.hidden = false;
    }
    function edit(c) {
      const f = contactForm(
        'Edit contact ' + c.name,
        c,
        'Save contact',
        async (body) => {
          if (await act(p, () => api('PUT', '/api/v1/contacts' + key(c), body))) {
            p.status.show('Contact ' + body.name + ' saved.');
            done();
            load(start);
          }
        },
        done
      );
      add.hidden = true;
      clear(editBox).append(f);
      f.first.focus();
    }
    async function load(s) {
      let d;
      const term = search.value.trim();
      const url = '/api/v1/contacts?start=' + s + '&limit=10' + (term ? '&search=' + q(term) : '');
      if (!(await attempt(p, async () => (d = await api('GET', url))))) return;
      start = d.start || s;
      const rows = (d.contacts || []).map((c) =>
        el(
          'tr',
          null,
          cell(c.name),
          cell(c.number),
          cell(show(c.description)),
          cell(
            button('Edit', () => edit(c), { 'aria-label': 'Edit ' + c.name }),
            ' ',
            button(
              'Delete',
              async () => {
                if (await act(p, () => api('DELETE', '/api/v1/contacts' + key(c)))) {
                  p.status.show('Contact ' + c.name + ' deleted.');
                  load(start);
                }
              },
              { 'aria-label': 'Delete ' + c.name }
            )
          )
        )
      );
      clear(box).append(
        table(['Name', 'Number', 'Description', 'Actions'], rows, 'Contacts'),
        pager(start, rows.length, d.total || 0, 10, 1, load)
      );
    }
    load(1);
    return p;
  }

  function importForm(p, done) {
    const file = input({ type: 'file', accept: '.csv,text/csv,text/plain' });
    const header = input({ type: 'checkbox', checked: true });
    const preview = el('div');
    const cols = el('div', { class: 'cols' });
    const submit = el('button', { type: 'submit', disabled: true }, 'Import');
    let text = '';
    const selects = {};
    function columns(rows) {
      const width = rows.reduce((w, r) => Math.max(w, r.length), 0);
      const names = [];
      for (let i = 0; i < width; i++) {
        const h = header.checked && rows[0] ? rows[0][i] : '';
        names.push([String(i), 'Column ' + (i + 1) + (h ? ': ' + h : '')]);
      }
      return names;
    }
    function render() {
      const rows = parseCsv(text, 6);
      const opts = columns(rows);
      clear(preview);
      clear(cols);
      if (!rows.length) {
        submit.disabled = true;
        return;
      }
      const width = opts.length;
      const body = (header.checked ? rows.slice(1) : rows).map((r) =>
        el('tr', null, opts.map((o, i) => cell(show(r[i]))))
      );
      preview.append(table(opts.map((o) => o[1]), body, 'First rows of the file'));
      const pick = (label, key, dflt, optional) => {
        const s = select((optional ? [['', '(none)']] : []).concat(opts), dflt < width ? String(dflt) : optional ? '' : '0');
        selects[key] = s;
        cols.append(field(label, s));
      };
      pick('Name column', 'name', 0, false);
      pick('Number column', 'number', 1, false);
      pick('Description column', 'description', 2, true);
      submit.disabled = false;
    }
    file.addEventListener('change', () => {
      const f = file.files && file.files[0];
      text = '';
      if (!f) return render();
      const r = new FileReader();
      r.onload = () => {
        text = String(r.result || '');
        render();
      };
      r.onerror = () => p.alert.show('The file cannot be read.');
      r.readAsText(f);
    });
    header.addEventListener('change', render);
    return el(
      'form',
      {
        class: 'card',
        novalidate: true,
        on: {
          submit: async (ev) => {
            ev.preventDefault();
            const assign = { name: Number(selects.name.value), number: Number(selects.number.value) };
            if (selects.description.value !== '') assign.description = Number(selects.description.value);
            let d;
            if (await act(p, async () => (d = await api('POST', '/api/v1/gui/contacts/import', { csv: text, columns: assign, header: header.checked })))) {
              p.status.show(
                d && d.imported != null ? 'Imported ' + d.imported + ', rejected ' + (d.rejected || 0) + '.' : 'Import answered: ' + JSON.stringify(d)
              );
              done();
            }
          },
        },
      },
      el('h2', null, 'Import contacts from CSV'),
      field('CSV file', file),
      field('The first row is a header', header),
      preview,
      cols,
      submit
    );
  }

  // ---- Groups ------------------------------------------------------------

  function groupsPage() {
    const p = page('Groups');
    const box = el('div');
    const detail = el('div');
    const name = input({ required: true, maxlength: '49' });
    let start = 1;
    const gpath = (g) => '/api/v1/groups/' + q(g);
    const add = el(
      'form',
      {
        class: 'card inline',
        novalidate: true,
        on: {
          submit: async (ev) => {
            ev.preventDefault();
            const n = name.value.trim();
            if (await act(p, () => api('POST', '/api/v1/groups', { name: n }))) {
              p.status.show('Group ' + n + ' made.');
              name.value = '';
              load(start);
            }
          },
        },
      },
      field('New group name', name),
      el('button', { type: 'submit' }, 'Add group')
    );
    p.body.append(add, box, detail);

    function rename(g) {
      const nn = input({ required: true, maxlength: '49', value: g });
      const f = el(
        'form',
        {
          class: 'card inline',
          novalidate: true,
          on: {
            submit: async (ev) => {
              ev.preventDefault();
              const n = nn.value.trim();
              if (await act(p, () => api('PUT', gpath(g), { name: n }))) {
                p.status.show('Group ' + g + ' renamed to ' + n + '.');
                clear(detail);
                load(start);
              }
            },
          },
        },
        el('h2', null, 'Rename group ' + g),
        field('New name', nn),
        el('button', { type: 'submit' }, 'Save name'),
        button('Cancel', () => clear(detail))
      );
      clear(detail).append(f);
      nn.focus();
    }

    async function members(g) {
      let d;
      if (!(await attempt(p, async () => (d = await api('GET', gpath(g) + '/members?start=1&limit=100'))))) return;
      const cl = el('datalist', { id: nextId('dl') });
      const mname = input({ list: cl.id, autocomplete: 'off', required: true });
      const mnum = input({ inputmode: 'tel', required: true });
      let known = [];
      mname.addEventListener('change', () => {
        const c = known.find((x) => x.name === mname.value);
        if (c) mnum.value = c.number;
      });
      const rows = (d.members || []).map((m) =>
        el(
          'tr',
          null,
          cell(m.name),
          cell(m.number),
          cell(show(m.description)),
          cell(
            button(
              'Remove',
              async () => {
                if (await act(p, () => api('DELETE', gpath(g) + '/members?name=' + q(m.name) + '&number=' + q(m.number)))) {
                  p.status.show(m.name + ' left ' + g + '.');
                  members(g);
                }
              },
              { 'aria-label': 'Remove ' + m.name + ' from ' + g }
            )
          )
        )
      );
      const h = el('h2', { tabindex: '-1' }, 'Members of ' + g);
      clear(detail).append(
        el(
          'section',
          { class: 'card' },
          h,
          table(['Name', 'Number', 'Description', 'Actions'], rows, 'Members of ' + g),
          el(
            'form',
            {
              class: 'inline',
              novalidate: true,
              on: {
                submit: async (ev) => {
                  ev.preventDefault();
                  const m = { name: mname.value.trim(), number: mnum.value.trim() };
                  if (await act(p, () => api('POST', gpath(g) + '/members', { members: [m] }))) {
                    p.status.show(m.name + ' added to ' + g + '.');
                    members(g);
                  }
                },
              },
            },
            field('Contact name', mname),
            field('Contact number', mnum),
            el('button', { type: 'submit' }, 'Add member'),
            cl
          )
        )
      );
      h.focus();
      known = await loadNames(cl, null);
    }

    async function load(s) {
      let d;
      if (!(await attempt(p, async () => (d = await api('GET', '/api/v1/groups?start=' + s + '&limit=10'))))) return;
      start = d.start || s;
      const rows = (d.groups || []).map((g) =>
        el(
          'tr',
          null,
          cell(g.name),
          cell(
            button('Members', () => members(g.name), { 'aria-label': 'Members of ' + g.name }),
            ' ',
            button('Rename', () => rename(g.name), { 'aria-label': 'Rename ' + g.name }),
            ' ',
            button(
              'Delete',
              async () => {
                if (await act(p, () => api('DELETE', gpath(g.name)))) {
                  p.status.show('Group ' + g.name + ' deleted.');
                  clear(detail);
                  load(start);
                }
              },
              { 'aria-label': 'Delete ' + g.name }
            )
          )
        )
      );
      clear(box).append(table(['Name', 'Actions'], rows, 'Groups'), pager(start, rows.length, d.total || 0, 10, 1, load));
    }
    load(1);
    return p;
  }

  // ---- Triggers, preconfigured messages, authorised senders ---------------

  const items = (d, key) => (d && (d[key] || d.entries || d.items || d.messages || d.senders)) || (Array.isArray(d) ? d : []);
  // "Ann Lee +4915100001, Bob 556" <-> [{name, number}]
  const pairsText = (a) => (a || []).map((s) => s.name + ' ' + s.number).join(', ');
  function pairs(text) {
    return list(text).map((s) => {
      const m = /^(.*\S)\s+(\+?\d+)$/.exec(s);
      return m ? { name: m[1], number: m[2] } : { name: s, number: '' };
    });
  }

  // A section listing records with Edit/Delete and a form to add or edit.
  // section: {title, path, key, columns: [[header, fn]], fields: [[label, prop, make, read, write]]}
  function recordSection(p, section) {
    const sec = el('section', { class: 'card' });
    const box = el('div');
    const formBox = el('div');
    sec.append(el('h2', null, section.title), box, formBox);
    function form(rec) {
      const inputs = section.fields.map((f) => {
        const i = f[2]();
        f[4](i, rec ? rec[f[1]] : undefined);
        return i;
      });
      const f = el(
        'form',
        {
          novalidate: true,
          on: {
            submit: async (ev) => {
              ev.preventDefault();
              const body = {};
              section.fields.forEach((fd, i) => (body[fd[1]] = fd[3](inputs[i])));
              const method = rec ? 'PUT' : 'POST';
              const url = rec ? section.path + '/' + q(rec.id) : section.path;
              if (await act(p, () => api(method, url, body))) {
                p.status.show(section.one + (rec ? ' saved.' : ' added.'));
                load();
              }
            },
          },
        },
        el('h3', null, rec ? 'Edit ' + section.one.toLowerCase() + ' ' + rec.id : 'Add ' + section.one.toLowerCase()),
        section.fields.map((fd, i) => field(fd[0], inputs[i], fd[5])),
        el(
          'div',
          { class: 'actions' },
          el('button', { type: 'submit' }, (rec ? 'Save ' : 'Add ') + section.one.toLowerCase()),
          rec ? button('Cancel', () => form(null)) : null
        )
      );
      clear(formBox).append(f);
      if (rec) inputs[0].focus();
    }
    async function load() {
      let d;
      if (!(await attempt(p, async () => (d = await api('GET', section.path))))) return;
      const rows = items(d, section.key).map((r) =>
        el(
          'tr',
          null,
          section.columns.map((c) => cell(c[1](r))),
          cell(
            section.editable ? button('Edit', () => form(r), { 'aria-label': 'Edit ' + section.label(r) }) : null,
            ' ',
            button(
              'Delete',
              async () => {
                const url = section.deleteUrl ? section.deleteUrl(r) : section.path + '/' + q(r.id);
                if (await act(p, () => api('DELETE', url))) {
                  p.status.show(section.one + ' deleted.');
                  load();
                }
              },
              { 'aria-label': 'Delete ' + section.label(r) }
            )
          )
        )
      );
      clear(box).append(table(section.columns.map((c) => c[0]).concat('Actions'), rows, section.title));
      form(null);
    }
    load();
    return sec;
  }

  const textF = (attrs) => () => input(attrs || {});
  const readText = (i) => i.value.trim();
  const writeText = (i, v) => (i.value = v == null ? '' : v);
  const listF = [textF(), (i) => list(i.value), (i, v) => (i.value = (v || []).join(', '))];

  function triggersPage() {
    const p = page('Triggers');
    p.body.append(
      recordSection(p, {
        title: 'Triggers',
        one: 'Trigger',
        path: '/api/v1/gui/triggers',
        key: 'triggers',
        editable: true,
        label: (r) => 'trigger ' + r.keyword,
        columns: [
          ['Keyword', (r) => r.keyword],
          ['Message', (r) => r.message],
          ['Priority', (r) => show(r.priority)],
          ['Groups', (r) => show((r.groups || []).join(', '))],
          ['Authorised senders only', (r) => yesno(r.restricted)],
          ['Senders', (r) => show(pairsText(r.senders))],
        ],
        fields: [
          ['Trigger keyword', 'keyword', textF({ required: true }), readText, writeText],
          ['Trigger message', 'message', () => el('textarea', { rows: '3' }), (i) => i.value, writeText],
          ['Trigger priority', 'priority', () => select(PRIORITIES, '2'), (i) => Number(i.value), (i, v) => (i.value = String(v || 2))],
          ['Trigger groups', 'groups'].concat(listF, ['Group names, separated by commas']),
          ['Only the listed senders may use it', 'restricted', () => input({ type: 'checkbox' }), (i) => i.checked, (i, v) => (i.checked = !!v)],
          ['Trigger senders', 'senders', textF(), (i) => pairs(i.value), (i, v) => (i.value = pairsText(v)), 'Name and number, pairs separated by commas'],
        ],
      }),
      recordSection(p, {
        title: 'Preconfigured messages',
        one: 'Preconfigured message',
        path: '/api/v1/gui/preconf',
        key: 'preconf',
        editable: true,
        label: (r) => 'preconfigured message ' + r.id,
        columns: [
          ['Message', (r) => r.message],
          ['Groups', (r) => show((r.groups || []).join(', '))],
        ],
        fields: [
          ['Preconfigured message', 'message', () => el('textarea', { rows: '3', required: true }), (i) => i.value, writeText],
          ['Preconfigured message groups', 'groups'].concat(listF, ['Group names, separated by commas']),
        ],
      }),
      recordSection(p, {
        title: 'Authorised senders',
        one: 'Authorised sender',
        path: '/api/v1/gui/authorised',
        key: 'authorised',
        editable: false,
        label: (r) => 'authorised sender ' + r.name,
        deleteUrl: (r) => '/api/v1/gui/authorised?name=' + q(r.name) + '&number=' + q(r.number),
        columns: [
          ['Name', (r) => r.name],
          ['Number', (r) => r.number],
        ],
        fields: [
          ['Sender name', 'name', textF({ required: true, maxlength: '49' }), readText, writeText],
          ['Sender number', 'number', textF({ required: true, inputmode: 'tel' }), readText, writeText],
        ],
      })
    );
    return p;
  }

  // ---- Settings ------------------------------------------------------------

  function settingsPage() {
    const p = page('Settings');
    const box = el('div', { class: 'grid' });
    p.body.append(box);
    // One form per group; fields: [label, key, kind, extra].
    function group(title, path, values, fields) {
      const inputs = {};
      const rows = fields.map((f) => {
        const [label, key, kind, extra] = f;
        let i;
        if (kind === 'bool') i = input({ type: 'checkbox', checked: !!values[key] });
        else if (kind === 'select') i = select(extra, values[key]);
        else if (kind === 'secret')
          i = input({ type: 'password', autocomplete: 'new-password', placeholder: values[extra] ? 'set (leave empty to keep)' : 'not set' });
        else if (kind === 'number') i = input({ type: 'number', inputmode: 'numeric', value: values[key], min: extra && extra[0], max: extra && extra[1] });
        else i = input({ value: values[key] });
        inputs[key] = [i, kind];
        return field(label, i, kind === 'secret' ? 'Never shown; type a new one to change it' : null);
      });
      return el(
        'form',
        {
          class: 'card',
          novalidate: true,
          on: {
            submit: async (ev) => {
              ev.preventDefault();
              const body = {};
              for (const key of Object.keys(inputs)) {
                const [i, kind] = inputs[key];
                if (kind === 'bool') body[key] = i.checked;
                else if (kind === 'number') {
                  if (i.value !== '') body[key] = Number(i.value);
                }
                else if (kind === 'secret') {
                  if (i.value !== '') body[key] = i.value;
                } else body[key] = i.value;
              }
              if (await act(p, () => api('PUT', '/api/v1/gui/settings/' + path, body))) {
                p.status.show(title + ' settings saved.');
                for (const key of Object.keys(inputs)) if (inputs[key][1] === 'secret') inputs[key][0].value = '';
              }
            },
          },
        },
        el('h2', null, title),
        rows,
        el('button', { type: 'submit' }, 'Save ' + title.toLowerCase() + ' settings')
      );
    }
    (async () => {
      let d;
      if (!(await attempt(p, async () => (d = await api('GET', '/api/v1/gui/settings'))))) return;
      const dv = d.delivery || {},
        md = d.modem || {},
        sd = d.sending || {};
      box.append(
        group('Delivery', 'delivery', dv, [
          ['Delivery mode', 'mode', 'select', [['polling', 'Polling (applications fetch)'], ['push', 'Push to a server']]],
          ['Protocol', 'protocol', 'select', [['http', 'HTTP'], ['tcp', 'TCP']]],
          ['Server host name', 'hostname', 'text'],
          ['Server port', 'port', 'number', [1, 65535]],
          ['Page', 'page', 'text'],
          ['User name', 'username', 'text'],
          ['Password', 'password', 'secret', 'password_set'],
          ['Use TLS', 'tls', 'bool'],
          ['Verify the server certificate', 'tls_verify', 'bool'],
          ['Delivery interval (seconds)', 'interval', 'number', [0]],
        ]),
        group('Modem', 'modem', md, [
          ['Device', 'device', 'text'],
          ['Profile', 'profile', 'text'],
          ['SIM PIN', 'pin', 'secret', 'pin_set'],
        ]),
        group('Sending', 'sending', sd, [
          ['Pace', 'pace', 'select', [['stated', 'As stated'], ['answers', 'By the modem\u2019s answers']]],
          ['PDU mode', 'pdu', 'bool'],
        ]),
        group('Log', 'log', d, [['Log level', 'log_level', 'number', [0]]])
      );
    })();
    return p;
  }

  // ---- Events --------------------------------------------------------------

  function eventsPage() {
    const p = page('Events');
    const kind = select(
      [
        ['all', 'All'],
        ['sent', 'Sent'],
        ['failed', 'Failed'],
        ['received', 'Received'],
      ],
      'all'
    );
    const text = input({ type: 'search' });
    const box = el('div');
    async function load() {
      let d;
      const url = '/api/v1/gui/events?kind=' + q(kind.value) + (text.value.trim() ? '&q=' + q(text.value.trim()) : '') + '&limit=100';
      if (!(await attempt(p, async () => (d = await api('GET', url))))) return;
      const rows = (d.entries || []).map((e) => el('tr', null, cell(show(e.time)), cell(e.kind), cell(show(e.peer)), cell(el('span', { class: 'text' }, e.text))));
      clear(box).append(table(['Time', 'Kind', 'Peer', 'Text'], rows, 'Recent events'));
      if (!rows.length) box.append(el('p', null, 'No entries.'));
    }
    p.body.append(
      el(
        'form',
        {
          class: 'inline',
          on: {
            submit: (ev) => {
              ev.preventDefault();
              load();
            },
          },
        },
        field('Kind', kind),
        field('Text contains', text),
        el('button', { type: 'submit' }, 'Show')
      ),
      box
    );
    kind.addEventListener('change', load);
    load();
    return p;
  }

  // ---- start ---------------------------------------------------------------

  async function start() {
    try {
      const d = await api('GET', '/gui/session');
      signedIn(d);
    } catch (e) {
      if (e.status !== 401) signedOut();
    }
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
