// Drives Debian's chromium through the web GUI, inside the appliance
// sandbox (its loopback is where apigate listens).
//
//   node run.js CONFIG_JSON SCENARIO[:PARAMS_JSON] ...   runs them in order
//   node run.js CONFIG_JSON --serve SOCKET_PATH            one request a line
//
// CONFIG: {"base": "https://localhost:8443", "cert": PEM path, "shots": dir
// for screenshots, "user", "password"}. Each scenario's result is one JSON
// object: {scenario, ok, result, error, dialogs, csp, console}. A scenario
// fails on any JavaScript dialog (the texts from outside must never run)
// and on any violation of the page's own Content-Security-Policy.
'use strict';
const crypto = require('crypto');
const fs = require('fs');
const net = require('net');
const path = require('path');
const { chromium } = require('playwright-core');

const WAIT = 30000; // one page condition; the machine may be loaded
const SEND_WAIT = 120000; // a message through the whole system

// base64 SHA-256 of the certificate's SubjectPublicKeyInfo: chromium then
// accepts this one self-signed certificate and no other bad one.
function spkiHash(pemFile) {
  const cert = new crypto.X509Certificate(fs.readFileSync(pemFile));
  const der = cert.publicKey.export({ type: 'spki', format: 'der' });
  return crypto.createHash('sha256').update(der).digest('base64');
}

function fail(message) {
  throw new Error(message);
}

// Polls fn until it returns something true; that value.
async function until(fn, what, timeout = WAIT, interval = 100) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) fail('timed out waiting for ' + what + (last ? ': ' + last.message : ''));
    await new Promise((r) => setTimeout(r, interval));
  }
}

const exact = (s) => new RegExp('^\\s*' + s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&') + '\\s*$', 'i');

class Runner {
  constructor(config) {
    this.config = config;
    this.state = null; // the signed-in session's cookies (storageState)
  }

  async start() {
    this.browser = await chromium.launch({
      executablePath: this.config.chromium || '/usr/bin/chromium',
      headless: true,
      timeout: 120000,
      args: [
        '--no-sandbox', // root in the sandbox's namespaces
        '--disable-dev-shm-usage',
        '--disable-gpu',
        '--no-first-run',
        '--ignore-certificate-errors-spki-list=' + spkiHash(this.config.cert),
      ],
    });
  }

  async close() {
    if (this.browser) await this.browser.close();
  }

  // A context and page with the checks every scenario has. opts.fresh: no
  // session; opts.base: another address of the gateway.
  async open(run, opts = {}) {
    const ctx = await this.browser.newContext({
      baseURL: opts.base || this.config.base,
      acceptDownloads: true,
      bypassCSP: !!opts.bypassCSP,
      viewport: opts.viewport || { width: 1100, height: 800 },
      storageState: opts.fresh || !this.state ? undefined : this.state,
    });
    ctx.setDefaultTimeout(WAIT);
    const page = await ctx.newPage();
    page.on('dialog', async (d) => {
      run.dialogs.push(d.type() + ': ' + d.message());
      await d.dismiss().catch(() => {});
    });
    page.on('console', (m) => {
      if (m.type() === 'error') run.console.push(m.text());
    });
    page.on('pageerror', (e) => run.console.push('page error: ' + e.message));
    await page.exposeFunction('__gwCspViolation', (v) => run.csp.push(v));
    await page.addInitScript(() => {
      document.addEventListener('securitypolicyviolation', (e) =>
        window.__gwCspViolation(e.violatedDirective + ' ' + (e.blockedURI || '') + ' ' + (e.sample || ''))
      );
    });
    run.contexts.push(ctx);
    run.page = page;
    return page;
  }

  async heading(page, name, timeout = WAIT) {
    await page.getByRole('heading', { level: 1, name: exact(name) }).waitFor({ timeout });
  }

  // Opens the app; signs in when it asks for that.
  async app(run, opts = {}) {
    const page = await this.open(run, opts);
    await page.goto('/');
    const h1 = page.getByRole('heading', { level: 1 });
    await h1.first().waitFor();
    await until(async () => !/^\s*$/.test(await h1.first().textContent()), 'the first page');
    if (exact('Sign in').test(await h1.first().textContent())) await this.signIn(page, this.config.password);
    return page;
  }

  async signIn(page, password) {
    await page.getByLabel(/^user( name)?$/i).fill(this.config.user || 'admin');
    await page.getByLabel(/^password$/i).fill(password);
    await page.getByRole('button', { name: exact('Sign in') }).click();
    await this.heading(page, 'Dashboard');
    this.state = await page.context().storageState();
  }

  async go(page, name) {
    await page.getByRole('navigation').getByRole('link', { name: exact(name) }).click();
    await this.heading(page, name);
  }

  async shot(page, name) {
    if (!this.config.shots) return;
    fs.mkdirSync(this.config.shots, { recursive: true });
    await page.screenshot({ path: path.join(this.config.shots, name + '.png'), fullPage: true });
  }

  async alerts(page) {
    const out = [];
    for (const a of await page.getByRole('alert').all()) {
      if (await a.isVisible()) out.push((await a.textContent()).trim());
    }
    return out;
  }

  async run(name, params) {
    const run = { scenario: name, ok: false, result: null, dialogs: [], csp: [], console: [], contexts: [], page: null };
    try {
      const fn = SCENARIOS[name];
      if (!fn) fail('no scenario ' + name);
      run.result = await fn(this, run, params || {});
      if (run.dialogs.length) fail('a JavaScript dialog opened: ' + run.dialogs.join('; '));
      if (run.csp.length) fail('the page broke its Content-Security-Policy: ' + run.csp.join('; '));
      run.ok = true;
    } catch (e) {
      run.error = String((e && e.stack) || e);
      if (run.page) {
        try {
          await this.shot(run.page, 'failed-' + name);
          run.page_text = ((await run.page.locator('body').innerText({ timeout: 2000 })) || '').slice(0, 3000);
        } catch (e2) {
          /* the page may be gone */
        }
      }
    }
    for (const c of run.contexts) await c.close().catch(() => {});
    delete run.contexts;
    delete run.page;
    return run;
  }
}

// The POST /api/v1/messages answer of the action: the message's id.
async function sendAndFollow(r, page, fill) {
  const answer = page.waitForResponse((res) => res.request().method() === 'POST' && /\/api\/v1\/messages$/.test(res.url()));
  await fill();
  await page.getByRole('button', { name: exact('Send') }).click();
  const res = await answer;
  const body = await res.json();
  if (res.status() !== 202) fail('send answered ' + res.status() + ' ' + JSON.stringify(body));
  const shown = page.getByRole('status').filter({ hasText: new RegExp('\\b' + body.id + '\\b[^]*\\bsent\\b', 'i') });
  await shown.first().waitFor({ timeout: SEND_WAIT });
  return { id: body.id, shown: (await shown.first().textContent()).trim() };
}

// The dashboard's term/value pairs by their section heading.
async function dashboardValues(page) {
  return page.evaluate(() => {
    const out = {};
    for (const dl of document.querySelectorAll('main dl')) {
      const sec = dl.closest('section');
      const h = sec && sec.querySelector('h2');
      const box = (out[h ? h.textContent.trim() : ''] = {});
      for (const dt of dl.querySelectorAll('dt')) {
        const dd = dt.nextElementSibling;
        box[dt.textContent.trim()] = dd ? dd.textContent.trim() : '';
      }
    }
    return out;
  });
}

// The rows of the page's table whose caption matches, as cell texts.
async function tableRows(page, caption) {
  return page.evaluate((caption) => {
    for (const t of document.querySelectorAll('main table')) {
      const c = t.caption ? t.caption.textContent : t.closest('[aria-label]')?.getAttribute('aria-label') || '';
      if (!new RegExp(caption, 'i').test(c)) continue;
      return [...t.tBodies[0].rows].map((r) => [...r.cells].map((td) => td.textContent.trim()));
    }
    return null;
  }, caption);
}

// Nothing from outside became markup: no element of these kinds in the
// page's main part, and each text shown as written.
async function noMarkupFromText(page, texts) {
  const found = await page.evaluate(() => document.querySelectorAll('main img, main script, main iframe, main svg').length);
  if (found) fail(found + ' element(s) made from a text appeared in the page');
  for (const t of texts) {
    const n = await page.getByText(t, { exact: false }).count();
    if (!n) fail('the text ' + JSON.stringify(t) + ' is not shown as text');
  }
}

function form(page, heading) {
  return page.locator('form').filter({ has: page.getByRole('heading', { name: heading }) });
}

const SCENARIOS = {
  // A wrong password is refused on the page; the right one opens the
  // dashboard with a session cookie the page's scripts cannot read.
  async signin(r, run, p) {
    const page = await r.open(run, { fresh: true });
    await page.goto('/');
    await r.heading(page, 'Sign in');
    await r.shot(page, 'signin');
    await page.getByLabel(/^user( name)?$/i).fill(r.config.user || 'admin');
    await page.getByLabel(/^password$/i).fill(r.config.password + 'x');
    const refused = page.waitForResponse((res) => /\/gui\/login$/.test(res.url()));
    await page.getByRole('button', { name: exact('Sign in') }).click();
    const wrong = (await refused).status();
    await page.getByRole('alert').first().waitFor();
    const wrongAlert = (await r.alerts(page)).join(' ');
    await r.heading(page, 'Sign in');
    await r.signIn(page, r.config.password);
    const cookies = (await page.context().cookies()).filter((c) => c.name === 'gw_session');
    const visible = await page.evaluate(() => document.cookie);
    await r.shot(page, 'dashboard');
    return {
      wrong_status: wrong,
      wrong_alert: wrongAlert,
      cookie: cookies.map((c) => ({ httpOnly: c.httpOnly, secure: c.secure, sameSite: c.sameSite, path: c.path })),
      script_sees_cookie: /gw_session/.test(visible),
    };
  },

  // Every page of the navigation opens with its heading and no error.
  async tour(r, run, p) {
    const page = await r.app(run);
    const out = {};
    for (const [name, file] of p.pages) {
      await r.go(page, name);
      await page.waitForLoadState('networkidle');
      await r.shot(page, file);
      out[name] = await r.alerts(page);
    }
    // A phone's width: the same page in one column, nothing wider than the screen.
    await page.setViewportSize({ width: 380, height: 800 });
    await r.go(page, 'Send');
    const wide = await page.evaluate(() => document.documentElement.scrollWidth);
    await r.shot(page, 'send-phone');
    return { alerts: out, phone_scroll_width: wide };
  },

  // One send each to a number, a contact and a group, followed on the
  // page until "sent".
  async send(r, run, p) {
    const page = await r.app(run);
    const sent = [];
    await r.go(page, 'Send');
    for (const [field, value, text] of [
      ['Numbers', p.number, 'GUI to a number'],
      ['Contacts', p.contact, 'GUI to a contact'],
      ['Groups', p.group, 'GUI to a group'],
    ]) {
      sent.push(
        await sendAndFollow(r, page, async () => {
          for (const f of ['Numbers', 'Contacts', 'Groups']) await page.getByLabel(exact(f)).fill(f === field ? value : '');
          await page.getByLabel(exact('Message')).fill(text);
        })
      );
    }
    await r.shot(page, 'send');
    await r.go(page, 'Sent');
    await r.shot(page, 'sent');
    return { sent: sent };
  },

  // Received texts on the inbox page; the dashboard's inbox figures reach
  // the expected ones (it refreshes by itself).
  async inbox(r, run, p) {
    const page = await r.app(run);
    await r.go(page, 'Inbox');
    for (const t of p.texts) await page.getByText(t, { exact: true }).first().waitFor();
    const rows = await tableRows(page, 'received');
    await r.shot(page, 'inbox');
    await r.go(page, 'Dashboard');
    let values;
    await until(
      async () => {
        values = await dashboardValues(page);
        const box = values.Inbox || {};
        return Object.entries(p.dashboard).every(([k, v]) => box[k] === String(v));
      },
      'the dashboard to show ' + JSON.stringify(p.dashboard) + ' (it shows ' + JSON.stringify(values) + ')',
      60000
    );
    await r.shot(page, 'dashboard-inbox');
    return { rows: rows, dashboard: values };
  },

  // A contact added, edited and deleted; a group added, given a member,
  // renamed and deleted; each step checked after a reload from the server.
  async addressbook(r, run, p) {
    const page = await r.app(run);
    const c = p.contact;
    await r.go(page, 'Address book');
    const add = form(page, /add a contact/i);
    await add.getByLabel(exact('Name')).fill(c.name);
    await add.getByLabel(exact('Number')).fill(c.number);
    await add.getByLabel(exact('Description')).fill(c.description);
    await add.getByRole('button', { name: /add contact/i }).click();
    await page.getByRole('cell', { name: c.name, exact: true }).waitFor();
    await page.reload();
    await r.heading(page, 'Address book');
    await page.getByRole('cell', { name: c.name, exact: true }).waitFor();
    const added = await tableRows(page, 'contacts');

    await page.getByRole('button', { name: 'Edit ' + c.name, exact: true }).click();
    const edit = form(page, /edit contact/i);
    await edit.getByLabel(exact('Number')).fill(c.new_number);
    await edit.getByLabel(exact('Description')).fill(c.new_description);
    await edit.getByRole('button', { name: /save/i }).click();
    await page.getByRole('cell', { name: c.new_number, exact: true }).waitFor();
    await page.reload();
    await r.heading(page, 'Address book');
    await page.getByRole('cell', { name: c.new_number, exact: true }).waitFor();
    const edited = await tableRows(page, 'contacts');
    await r.shot(page, 'contacts');

    await page.getByRole('button', { name: 'Delete ' + c.name, exact: true }).click();
    await page.getByRole('cell', { name: c.name, exact: true }).waitFor({ state: 'detached' });
    await page.reload();
    await r.heading(page, 'Address book');
    await page.getByRole('table').first().waitFor();
    const deleted = await tableRows(page, 'contacts');

    const g = p.group;
    await r.go(page, 'Groups');
    await page.getByLabel(/new group name/i).fill(g.name);
    await page.getByRole('button', { name: /add group/i }).click();
    await page.getByRole('cell', { name: g.name, exact: true }).waitFor();
    await page.getByRole('button', { name: 'Members of ' + g.name, exact: true }).click();
    // A known contact's name brings its number along, as a person picks
    // it from the list.
    await page.getByLabel(/contact name/i).fill(g.member.name);
    await page.getByLabel(/contact name/i).press('Tab');
    const number = page.getByLabel(/contact number/i);
    const completed = await until(async () => (await number.inputValue()) || null, 'the number to be filled in', 5000).catch(() => null);
    if (completed !== g.member.number) await number.fill(g.member.number);
    await page.getByRole('button', { name: /add member/i }).click();
    await page.getByRole('cell', { name: g.member.number, exact: true }).waitFor();
    await r.shot(page, 'groups');
    await page.getByRole('button', { name: 'Rename ' + g.name, exact: true }).click();
    await page.getByLabel(/new name/i).fill(g.new_name);
    await page.getByRole('button', { name: /save name/i }).click();
    await page.getByRole('cell', { name: g.new_name, exact: true }).waitFor();
    await page.reload();
    await r.heading(page, 'Groups');
    await page.getByRole('cell', { name: g.new_name, exact: true }).waitFor();
    const renamed = await tableRows(page, 'groups');
    await page.getByRole('button', { name: 'Members of ' + g.new_name, exact: true }).click();
    await page.getByRole('cell', { name: g.member.number, exact: true }).waitFor();
    const members = await tableRows(page, 'members');
    await page.getByRole('button', { name: 'Delete ' + g.new_name, exact: true }).click();
    await page.getByRole('cell', { name: g.new_name, exact: true }).waitFor({ state: 'detached' });
    await page.reload();
    await r.heading(page, 'Groups');
    await page.getByRole('table').first().waitFor();
    return { added, edited, deleted, renamed, members, completed, groups_after: await tableRows(page, 'groups') };
  },

  // A CSV file with its columns in another order imported through the
  // file input and the column selects; then the export downloaded.
  async csv(r, run, p) {
    const page = await r.app(run);
    await r.go(page, 'Address book');
    const imp = form(page, /import/i);
    await imp.getByLabel(/csv file/i).setInputFiles({ name: 'contacts.csv', mimeType: 'text/csv', buffer: Buffer.from(p.csv, 'utf8') });
    await imp.getByLabel(/name column/i).selectOption(String(p.columns.name));
    await imp.getByLabel(/number column/i).selectOption(String(p.columns.number));
    await imp.getByLabel(/description column/i).selectOption(String(p.columns.description));
    const answer = page.waitForResponse((res) => /\/contacts\/import$/.test(res.url()));
    await imp.getByRole('button', { name: /^import/i }).click();
    const res = await answer;
    const imported = { status: res.status(), body: await res.json().catch(() => null) };
    await page.getByRole('status').filter({ hasText: /import/i }).first().waitFor();
    const shown = (await page.getByRole('status').filter({ hasText: /import/i }).first().textContent()).trim();
    await page.reload();
    await r.heading(page, 'Address book');
    await page.getByRole('table').first().waitFor();
    const rows = await tableRows(page, 'contacts');
    const download = page.waitForEvent('download');
    await page.getByRole('link', { name: /export/i }).click();
    const d = await download;
    const file = await d.path();
    const exported = fs.readFileSync(file).toString('latin1');
    return { imported, shown, rows, exported, filename: d.suggestedFilename() };
  },

  // Settings forms: fills the named fields of a form and saves it.
  // p.forms: [{heading, fields: {label: value}, save: button name}]
  async settings(r, run, p) {
    const page = await r.app(run);
    await r.go(page, 'Settings');
    const out = [];
    for (const f of p.forms) {
      const fm = form(page, new RegExp('^' + f.heading + '$', 'i'));
      await fm.waitFor();
      for (const [label, value] of Object.entries(f.fields)) {
        const field = fm.getByLabel(new RegExp('^' + label + '$', 'i'));
        const tag = await field.evaluate((e) => e.tagName.toLowerCase() + ':' + (e.type || ''));
        if (tag.startsWith('select')) await field.selectOption(String(value));
        else if (tag.endsWith('checkbox')) await field.setChecked(!!value);
        else await field.fill(String(value));
      }
      const answer = page.waitForResponse((res) => res.request().method() !== 'GET' && /\/gui\/settings/.test(res.url()));
      await fm.getByRole('button', { name: new RegExp(f.save, 'i') }).click();
      const res = await answer;
      out.push({ status: res.status(), body: await res.text() });
      await page.getByRole('status').filter({ hasText: /saved/i }).first().waitFor();
    }
    await r.shot(page, 'settings');
    // What the page shows after a reload: the server's values.
    await page.reload();
    await r.heading(page, 'Settings');
    const shown = {};
    for (const f of p.forms) {
      const fm = form(page, new RegExp('^' + f.heading + '$', 'i'));
      await fm.waitFor();
      for (const label of Object.keys(f.fields)) {
        const field = fm.getByLabel(new RegExp('^' + label + '$', 'i'));
        shown[f.heading + '/' + label] = await field.evaluate((e) => (e.type === 'checkbox' ? e.checked : e.value));
      }
    }
    return { answers: out, shown };
  },

  // Hostile texts from the network and the address book shown as text,
  // with the page's CSP off: only the page's own handling stands between
  // the text and a script (the CSP is the second line).
  async xss(r, run, p) {
    const page = await r.app(run, { bypassCSP: true });
    await r.go(page, 'Inbox');
    await page.getByText(p.sms, { exact: true }).first().waitFor();
    await noMarkupFromText(page, [p.sms]);
    await r.go(page, 'Address book');
    const add = form(page, /add a contact/i);
    await add.getByLabel(exact('Name')).fill(p.contact);
    await add.getByLabel(exact('Number')).fill(p.number);
    await add.getByLabel(exact('Description')).fill(p.sms);
    await add.getByRole('button', { name: /add contact/i }).click();
    await page.getByRole('cell', { name: p.contact, exact: true }).waitFor();
    await page.reload();
    await r.heading(page, 'Address book');
    await page.getByRole('cell', { name: p.contact, exact: true }).waitFor();
    await noMarkupFromText(page, [p.contact, p.sms]);
    await r.shot(page, 'contacts-hostile');
    await r.go(page, 'Events');
    await page.waitForLoadState('networkidle');
    await noMarkupFromText(page, []);
    await r.go(page, 'Send');
    await page.waitForLoadState('networkidle');
    await page.getByLabel(exact('Message')).fill(p.sms);
    await noMarkupFromText(page, []);
    return { title: await page.title() };
  },

  // A change from the signed-in page without the CSRF header (or with a
  // wrong one) is refused with 403; with the session's token it works.
  async csrf(r, run, p) {
    const page = await r.app(run);
    return page.evaluate(async (p) => {
      const post = async (headers) => {
        const res = await fetch('/api/v1/contacts', {
          method: 'POST',
          credentials: 'same-origin',
          headers: Object.assign({ 'Content-Type': 'application/json' }, headers),
          body: JSON.stringify(p.contact),
        });
        let body = null;
        try {
          body = await res.json();
        } catch (e) {
          body = null;
        }
        return { status: res.status, body };
      };
      const session = await (await fetch('/gui/session', { credentials: 'same-origin' })).json();
      const out = {};
      out.none = await post({});
      out.wrong = await post({ 'X-CSRF-Token': 'A'.repeat(43) });
      out.read = (await fetch('/api/v1/contacts?start=1&limit=10', { credentials: 'same-origin' })).status;
      out.right = await post({ 'X-CSRF-Token': session.csrf });
      return out;
    }, p);
  },

  // Wrong passwords from another address of the gateway: the sixth is
  // answered 429 with Retry-After, and the page says so.
  async ratelimit(r, run, p) {
    const page = await r.open(run, { fresh: true, base: p.base });
    const answers = [];
    page.on('response', (res) => {
      if (/\/gui\/login$/.test(res.url())) answers.push({ status: res.status(), retry_after: res.headers()['retry-after'] || null });
    });
    await page.goto('/');
    await r.heading(page, 'Sign in');
    for (let i = 1; i <= p.tries; i++) {
      await page.getByLabel(/^user( name)?$/i).fill(r.config.user || 'admin');
      await page.getByLabel(/^password$/i).fill('wrong password ' + i);
      await page.getByRole('button', { name: exact('Sign in') }).click();
      await until(() => answers.length >= i, 'answer ' + i + ' to a wrong password');
      await page.getByRole('alert').first().waitFor();
    }
    const alert = (await r.alerts(page)).join(' ');
    await r.shot(page, 'signin-limited');
    return { answers, alert };
  },

  // The send page's SMS count against a table of cases.
  async count(r, run, p) {
    const page = await r.app(run);
    await r.go(page, 'Send');
    const table = await page.evaluate((cases) => {
      if (!window.GW || typeof window.GW.countSms !== 'function') return null;
      return cases.map((t) => window.GW.countSms(t));
    }, p.cases);
    // The live count under the text area follows typing.
    await page.getByLabel(exact('Message')).fill(p.typed);
    const live = await page.locator('main').innerText();
    return { table, live };
  },

  // Sign out ends the session: the old cookie no longer opens anything.
  async signout(r, run, p) {
    const page = await r.app(run);
    const before = await page.context().cookies();
    await page.getByRole('button', { name: /sign out/i }).click();
    await r.heading(page, 'Sign in');
    await page.context().addCookies(before.filter((c) => c.name === 'gw_session'));
    const after = await page.evaluate(async () => (await fetch('/gui/session', { credentials: 'same-origin' })).status);
    r.state = null;
    return { session_after: after };
  },
};

async function main() {
  const [configText, ...rest] = process.argv.slice(2);
  if (!configText) {
    process.stderr.write('usage: run.js CONFIG_JSON (SCENARIO[:PARAMS_JSON] ... | --serve SOCKET)\n');
    process.exit(2);
  }
  const runner = new Runner(JSON.parse(configText));
  await runner.start();
  if (rest[0] === '--serve') {
    // One JSON request a line ({"scenario", "params"}), one JSON answer a
    // line, in turn; the runner ends when the browser is no longer needed.
    const sockPath = rest[1];
    fs.rmSync(sockPath, { force: true });
    let queue = Promise.resolve();
    const server = net.createServer((conn) => {
      let buf = '';
      conn.on('data', (d) => {
        buf += d.toString('utf8');
        let nl;
        while ((nl = buf.indexOf('\n')) >= 0) {
          const line = buf.slice(0, nl);
          buf = buf.slice(nl + 1);
          queue = queue.then(async () => {
            let req;
            try {
              req = JSON.parse(line);
            } catch (e) {
              conn.write(JSON.stringify({ ok: false, error: 'bad request: ' + e.message }) + '\n');
              return;
            }
            if (req.scenario === 'quit') {
              conn.end(JSON.stringify({ ok: true }) + '\n');
              server.close();
              await runner.close();
              process.exit(0);
            }
            conn.write(JSON.stringify(await runner.run(req.scenario, req.params)) + '\n');
          });
        }
      });
      conn.on('error', () => {});
    });
    server.listen(sockPath, () => process.stdout.write('serving on ' + sockPath + '\n'));
    return;
  }
  const results = [];
  for (const arg of rest) {
    const colon = arg.indexOf(':');
    const name = colon < 0 ? arg : arg.slice(0, colon);
    const params = colon < 0 ? {} : JSON.parse(arg.slice(colon + 1));
    results.push(await runner.run(name, params));
  }
  await runner.close();
  process.stdout.write(JSON.stringify(results, null, 1) + '\n');
  process.exit(results.every((x) => x.ok) ? 0 : 1);
}

main().catch((e) => {
  process.stderr.write(String((e && e.stack) || e) + '\n');
  process.exit(1);
});
