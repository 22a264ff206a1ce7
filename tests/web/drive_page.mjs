// Drives the browser page in headless Chromium, as a user would: serves the
// page's folder on this machine, opens it, presses Update and waits for the
// outcome.
//
// node drive_page.mjs --node-modules DIR --page DIR [OPTIONS] [--times]
//
//   --port N         serve the page on this port (any free one otherwise)
//   --host NAME      open the page at http://NAME:PORT, NAME resolving to this
//                    machine (a name other than localhost is not a secure
//                    origin)
//   --query TEXT     the page's address ends in ?TEXT
//   --stand-in FILE  a script run ahead of the page's own, which may put a
//                    stand-in in place of navigator.hid
//   --script-click   press Update from a script, not as the user: the run has
//                    no click to answer a device chooser with (headless
//                    Chromium's chooser is never answered)
//   --presses N      press Update N times, the later ones while the first
//                    update runs; the outcome waited for is the first's
//   --runs N         once the outcome shows, press Update again, N runs in
//                    all; then count the program's instances still alive
//                    after a garbage collection
//   --slow-wasm S    send the program's .wasm S seconds after its request
//   --wasm-type TYPE send it labelled TYPE; --wasm-body html sends the
//                    page's index.html in its place
//   --missing EXT    answer 404 for the page's .EXT files; --unreachable EXT
//                    closes the connection instead
//   --from-file      open the page's index.html as a file (file://)
//   --header TEXT    send the header NAME: VALUE with index.html
//   --foreign-errors once the run has written 12 reports, raise an error
//                    event and an unhandled rejection that are not the page's
//   --second-tab     then press Update in a second tab, and say what it says
//   --leave          then try to leave the page, and say whether it asked
//   --hidden         open the page in a tab behind another, pressed from a
//                    script once it can be: Chromium (in a window, under
//                    Xvfb) started from its own command line, with its timer
//                    throttling for hidden pages on, as a user's browser has
//                    it, and no driver attached, which would show the page
//                    (what the page shows comes back by a request to the
//                    server)
//   --front          the same, the page in the tab in front
//   --axe            check the page with axe-core before the press, halfway
//                    and at the outcome
//   --screenshot FILE  the page once the outcome shows
//   --timeout S      give up waiting for the outcome after S seconds
//   --times          say on standard error when each step ended
//
// With --gadget PROGRAM --cases JSON, one browser runs each case in turn
// against a bootloader played by PROGRAM (tools/vm/gadget_main_linux.cpp),
// as root in the virtual machine, where udev tells the browser of each
// device plugged in. JSON is a list of cases: {"name", "gadget": [its
// options], "scriptClick", "screenshot", "nodeMode", "page": another folder,
// "query": another query}. Each case plugs the
// gadget in, gives its node the mode (chmod; 666 by default), loads the
// page afresh and presses Update. Chromium runs as --as-user UID (and that
// group), so that the node's mode decides what it may do.
//
// Prints, for each case:
//   case NAME                 (with --cases)
//   gadget VERDICT            the gadget's verdict (with --cases)
//   origin URL                where the page was served
//   progress VALUE/MAX        the progress bar at the end
//   note TEXT                 the line beside the button
//   problem TEXT              why the page cannot start, if it says so
//   time-left TEXT            beside the bar when it was half full
//   spoken TEXT               what screen readers were given, lines joined by |
//   focus ID                  the element with the focus at the end
//   button-while-writing TEXT STATE  the button during the run (with the
//                             options that act then)
//   second-tab TEXT           the second tab's line beside its button
//   leave-prompt TYPE         the dialog the browser showed on leaving
//   first-button TEXT STATE   the button as the page loaded: its text, enabled
//                             or disabled
//   visibility STATE          the page's visibility at the outcome
//   axe PHASE IDS             axe-core's violations (none: "-")
//   instances N               the program's instances alive after the runs
//   last-write-ms N           from the last write's start to the outcome
//                             (with --gadget)
//   stand-in JSON             what a stand-in for navigator.hid counted
//   page-error TEXT           anything the page threw or logged as an error,
//                             or no outcome in time
//   foreign-request URL       a request to anywhere but the page's own origin
//   seconds S                 from the press to the outcome
//   transcript BYTES          then that many bytes: the transcript
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';

const options = { port: 0, host: 'localhost', query: '', presses: 1, timeout: 600 };
const args = process.argv.slice(2);
for (let i = 0; i < args.length; ++i) {
  const name = args[i].replace(/^--/, '').replace(/-(.)/g, (_, letter) => letter.toUpperCase());
  if (['scriptClick', 'times', 'fromFile', 'foreignErrors', 'secondTab', 'leave', 'hidden', 'front', 'axe']
    .includes(name)) {
    options[name] = true;
  } else {
    options[name] = args[++i];
  }
}

const baseQuery = options.query;
const begun = Date.now();
const step = (what) => {
  if (options.times) process.stderr.write(`${((Date.now() - begun) / 1000).toFixed(2)} s: ${what}\n`);
};

const { chromium } = createRequire(path.join(path.resolve(options.nodeModules), 'x.js'))('playwright-core');
step('node and playwright-core loaded');

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.wasm': 'application/wasm' };
let folder = options.page;
let hiddenReport;
let firstButton = '';
let problems = [];
const server = http.createServer((request, response) => {
  const name = path.basename(new URL(request.url, 'http://page').pathname) || 'index.html';
  const fromTabs = options.hidden || options.front;
  if (fromTabs && name === 'driver.js') {
    const standIn = options.standIn ? fs.readFileSync(options.standIn, 'utf8') : '';
    response.writeHead(200, { 'Content-Type': 'text/javascript' });
    response.end(`(${watcher})({});\n${standIn}\n(${pressAndReport})();\n`);
    return;
  }
  if (fromTabs && name === 'report') {
    let body = '';
    request.on('data', (data) => { body += data; });
    request.on('end', () => {
      response.end();
      hiddenReport(JSON.parse(body));
    });
    return;
  }
  const extension = path.extname(name);
  if (extension === `.${options.unreachable}`) {
    request.socket.destroy();
    return;
  }
  const wasm = extension === '.wasm';
  const file = wasm && options.wasmBody === 'html' ? 'index.html' : name;
  fs.readFile(path.join(folder, file), (error, content) => {
    if (error || extension === `.${options.missing}`) {
      response.writeHead(404);
      response.end();
      return;
    }
    const type = (wasm && options.wasmType) || TYPES[path.extname(file)] || 'application/octet-stream';
    const headers = { 'Content-Type': type };
    let bytes = content;
    if (options.header && file === 'index.html') headers[options.header.split(': ')[0]] = options.header.split(': ')[1];
    if ((options.hidden || options.front) && file === 'index.html') {
      bytes = bytes.toString().replace('<meta charset="utf-8">', '$&\n<script src="driver.js"></script>');
    }
    setTimeout(() => {
      response.writeHead(200, headers);
      response.end(bytes);
    }, wasm ? Number(options.slowWasm || 0) * 1000 : 0);
  });
});
await new Promise((resolve) => server.listen(Number(options.port), '127.0.0.1', resolve));
const origin = `http://${options.host}:${server.address().port}`;
const address = () => `${options.fromFile ? `file://${path.resolve(folder)}` : origin}/index.html` +
                      (options.query ? `?${options.query}` : '');

// Runs in the page ahead of its own scripts: watches the page from inside,
// so that waiting for the outcome needs no call from outside, each of which
// would count as a user's gesture and let the page open its chooser.
function watcher({ countDevices, foreignErrors }) {
  // Every instance of a WebAssembly module the page makes, until collected.
  window.instancesAlive = 0;
  const collected = new FinalizationRegistry(() => { window.instancesAlive -= 1; });
  const instantiate = WebAssembly.instantiate;
  WebAssembly.instantiate = async function (...what) {
    const made = await instantiate.apply(this, what);
    window.instancesAlive += 1;
    collected.register(made.instance || made, 0);
    return made;
  };
  addEventListener('DOMContentLoaded', () => {
    if (countDevices && navigator.hid) {
      navigator.hid.getDevices().then((devices) => console.log(`korvane-page: devices ${devices.length}`));
      navigator.hid.addEventListener('disconnect', () => console.log('korvane-page: disconnected'));
      // How long the writes took, for the log (--times): those slower than
      // a tenth of a second, and the slowest at the end.
      const send = HIDDevice.prototype.sendReport;
      const times = (window.writeTimes = []);
      HIDDevice.prototype.sendReport = function (...report) {
        const begun = performance.now();
        window.lastWriteBegun = begun;
        const note = (how) => {
          const took = performance.now() - begun;
          times.push(took);
          if (took > 100) console.log(`korvane-page: a write ${how} after ${took.toFixed(0)} ms`);
        };
        return send.apply(this, report).then((done) => { note('completed'); return done; },
                                              (error) => { note(`failed (${error})`); throw error; });
      };
    }
  });
  let shown = false;
  let ready = false;
  let writing = false;
  // Each outcome the note shows, however soon the next run replaces it.
  addEventListener('DOMContentLoaded', () => {
    new MutationObserver(() => {
      const note = document.getElementById('note').textContent;
      if (!/^The update (succeeded|failed)/.test(note)) return;
      if (window.lastWriteBegun) window.lastWriteToOutcome = Math.round(performance.now() - window.lastWriteBegun);
      const times = (window.writeTimes || []).sort((a, b) => a - b);
      if (times.length) {
        console.log(`korvane-page: ${times.length} writes, median ${times[times.length >> 1].toFixed(0)} ms, ` +
                    `slowest ${times[times.length - 1].toFixed(0)} ms`);
      }
      console.log('korvane-page: outcome');
    }).observe(document.getElementById('note'), { childList: true, characterData: true, subtree: true });
  });
  setInterval(() => {
    const note = document.getElementById('note');
    const bar = document.getElementById('progress');
    if (!note || !bar) return;
    if (!window.timeLeftHalfway && bar.max > 1 && bar.value >= bar.max / 2) {
      window.timeLeftHalfway = document.getElementById('time-left').textContent;
    }
    if (!writing && bar.value >= 2) {
      writing = true;
      console.log('korvane-page: writing');
    }
    if (foreignErrors && bar.value >= 12 && !window.foreignErrorsRaised) {
      // As an extension's script or a browser's notice would.
      window.foreignErrorsRaised = true;
      window.dispatchEvent(new ErrorEvent('error', { message: 'ResizeObserver loop completed with undelivered ' +
                                                              'notifications. (stand-in)' }));
      Promise.reject(new Error('an extension failed (stand-in)'));
    }
    if (!document.getElementById('problem').hidden && !shown) console.log('korvane-page: cannot start');
    shown = !document.getElementById('problem').hidden;
    if (!ready && !document.getElementById('update').disabled) console.log('korvane-page: ready');
    ready = ready || !document.getElementById('update').disabled;
  }, 50);
}

// The driver inside the page, for --hidden: presses Update as soon as it can
// be pressed and sends what the page shows at the outcome to the server.
function pressAndReport() {
  addEventListener('DOMContentLoaded', () => {
    const button = document.getElementById('update');
    const note = document.getElementById('note');
    let pressed;
    const press = setInterval(() => {
      if (button.disabled) return;
      clearInterval(press);
      pressed = performance.now();
      button.click();
    }, 50);
    new MutationObserver(() => {
      if (!/^The update (succeeded|failed)/.test(note.textContent)) return;
      fetch('report', { method: 'POST', body: JSON.stringify({
        seconds: (performance.now() - pressed) / 1000,
        progress: `${document.getElementById('progress').value}/${document.getElementById('progress').max}`,
        note: note.textContent, problem: '', transcript: document.getElementById('transcript').textContent,
        spoken: '', focus: '', standIn: window.standInLog, visibility: document.visibilityState,
      }) });
    }).observe(note, { childList: true });
  });
}

// Chromium started from its own command line, the page in a tab behind
// another (--hidden) or in front (--front; the first tab named is in front);
// what the page showed at the outcome.
async function runHidden() {
  const reported = new Promise((resolve) => { hiddenReport = resolve; });
  const tabs = options.hidden ? ['about:blank', address()] : [address()];
  const browser = spawn('/usr/bin/chromium', [...chromiumArgs, `--user-data-dir=${profile}/tabs`, ...tabs],
                        { stdio: 'ignore' });
  const timeout = new Promise((resolve) => setTimeout(() => resolve(null), Number(options.timeout) * 1000).unref());
  const shown = await Promise.race([reported, timeout]);
  const ended = new Promise((resolve) => browser.on('exit', resolve));
  browser.kill();
  await ended;
  if (!shown) return `page-error no outcome in ${options.timeout} s\n`;
  return format(shown, shown.seconds);
}

const chromiumArgs = ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
                      '--disable-background-networking', '--disable-component-update', '--disable-sync',
                      `--host-resolver-rules=MAP ${options.host} 127.0.0.1`];
// Chromium as another user: started through setpriv, with a profile folder
// that user may write.
let executablePath = '/usr/bin/chromium';
const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'korvane-page-'));
if (options.asUser) {
  fs.chmodSync(profile, 0o777);
  fs.mkdirSync(path.join(profile, 'data'), { mode: 0o777 });
  fs.chmodSync(path.join(profile, 'data'), 0o777);
  executablePath = path.join(profile, 'chromium');
  fs.writeFileSync(executablePath, `#!/bin/sh\nexec setpriv --reuid=${options.asUser} --regid=${options.asUser} ` +
                   `--clear-groups env HOME=${profile} /usr/bin/chromium "$@"\n`, { mode: 0o755 });
}
if (options.hidden || options.front) {
  try {
    process.stdout.write(await runHidden());
  } finally {
    server.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
  process.exit(0);
}
const context = await chromium.launchPersistentContext(path.join(profile, 'data'), {
  executablePath, args: chromiumArgs, viewport: { width: 900, height: 760 },
});
// Under emulation and beside other work a load can take far longer than
// Playwright's 30 s: its waits end with the driver's time-out only.
context.setDefaultTimeout(Number(options.timeout) * 1000);
step('Chromium started');
const page = context.pages()[0] || await context.newPage();
const consoleWaiters = [];
// Errors raised as others' would be (--foreign-errors) are not the page's.
// Nor are the browser's words for a file the server was made to withhold.
const page_error = (text) => {
  const withheld = (options.missing || options.unreachable) && text.startsWith('Failed to load resource');
  if (!text.includes('(stand-in)') && !withheld) problems.push(`page-error ${text}`);
};
page.on('pageerror', (error) => page_error(error.message));
page.on('console', (message) => {
  step(`console: ${message.text()}`);
  if (message.type() === 'error') page_error(message.text());
  for (const waiter of consoleWaiters.splice(0)) waiter(message.text());
});
page.on('request', (request) => {
  const own = options.fromFile ? request.url().startsWith(`file://${path.resolve(folder)}/`)
                               : new URL(request.url()).origin === origin;
  if (!own && !request.url().startsWith('data:')) {
    problems.push(`foreign-request ${request.url()}`);
  }
});
await page.addInitScript(watcher, { countDevices: Boolean(options.gadget), foreignErrors: Boolean(options.foreignErrors) });
if (options.standIn) await page.addInitScript({ path: options.standIn });

// The next console text of the page that test accepts.
function consoleText(test, seconds) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`nothing in ${seconds} s`)), seconds * 1000);
    timer.unref();
    const listen = (text) => {
      if (!test(text)) {
        consoleWaiters.push(listen);
        return;
      }
      clearTimeout(timer);
      resolve(text);
    };
    consoleWaiters.push(listen);
  });
}

// Loads the page afresh; with a gadget plugged in, until the browser
// offers it to the page.
let startState;
async function open() {
  startState = consoleText((text) => ['korvane-page: ready', 'korvane-page: cannot start'].includes(text),
                           Number(options.timeout));
  startState.catch(() => null);
  await page.goto(address());
}

async function load(deviceExpected) {
  for (let attempt = 0; deviceExpected && attempt < 50; ++attempt) {
    const devices = consoleText((text) => text.startsWith('korvane-page: devices'), 60);
    await open();
    if ((await devices.catch(() => 'none')) !== 'korvane-page: devices 0') break;
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
  if (!deviceExpected) await open();
  firstButton = await page.evaluate(() => {
    const button = document.getElementById('update');
    return `${button.textContent} ${button.disabled ? 'disabled' : 'enabled'}`;
  });
  step('page loaded');
}

async function press() {
  if (options.scriptClick) {
    // Playwright's own evaluate would count as the user's gesture.
    const session = await page.context().newCDPSession(page);
    await session.send('Runtime.evaluate', { expression: "document.getElementById('update').click()" });
    await session.detach();
  } else {
    // As soon as it can be pressed: enabled, once the program is ready.
    await page.click('#update');
  }
}

// axe-core's verdict on the page as it is now: the rules violated, or "-".
async function axe(phase) {
  if (!options.axe) return [];
  const source = fs.readFileSync(path.join(options.nodeModules, 'axe-core', 'axe.min.js'), 'utf8');
  const ids = await page.evaluate(async (script) => {
    if (!window.axe) (0, eval)(script);
    const result = await window.axe.run(document, { resultTypes: ['violations'] });
    return result.violations.map((violation) => `${violation.id}(${violation.nodes.map((node) => node.target).join(' ')})`);
  }, source);
  return [`axe ${phase} ${ids.join(',') || '-'}`];
}

// The program's instances still alive, after garbage collections (the
// watcher counts them).
async function instances() {
  const session = await page.context().newCDPSession(page);
  for (let collections = 0; collections < 3; ++collections) {
    await session.send('HeapProfiler.collectGarbage');
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  await session.detach();
  return page.evaluate(() => window.instancesAlive);
}

// What the page does while it writes, as the options ask.
async function whileWriting() {
  const lines = [...await axe('during')];
  lines.push(`button-while-writing ${await page.evaluate(() => {
    const button = document.getElementById('update');
    return `${button.textContent} ${button.disabled ? 'disabled' : 'enabled'}`;
  })}`);
  if (options.secondTab) {
    const other = await context.newPage();
    await other.goto(address());
    await other.click('#update');
    await other.waitForFunction(() => document.getElementById('note').textContent !== '');
    lines.push(`second-tab ${await other.evaluate(() => document.getElementById('note').textContent)}`);
    await other.close();
  }
  if (options.leave) {
    const asked = new Promise((resolve) => {
      page.once('dialog', (dialog) => dialog.dismiss().then(() => resolve(dialog.type())));
      setTimeout(() => resolve('none'), 5000);
    });
    await page.close({ runBeforeUnload: true });
    lines.push(`leave-prompt ${await asked}`);
  }
  return lines;
}

// Presses Update as the options say and reports what the page shows.
async function run(screenshot) {
  const outcome = () => consoleText((text) => ['korvane-page: outcome', 'korvane-page: cannot start'].includes(text),
                                    Number(options.timeout));
  const extra = [];
  let started = Date.now();
  try {
    extra.push(...await axe('before'));
    let shown = outcome();
    const writing = consoleText((text) => text === 'korvane-page: writing', Number(options.timeout));
    writing.catch(() => null);
    // As soon as it can be pressed, or never, if the page cannot start.
    // (Waiting by Playwright's own means would count as the user's gestures.)
    if (await startState === 'korvane-page: cannot start') throw new Error('cannot start');
    started = Date.now();
    await press();
    for (let presses = 1; presses < Number(options.presses); ++presses) await page.click('#update', { force: true });
    if (options.secondTab || options.leave || options.axe) {
      extra.push(...await Promise.race([writing.then(whileWriting), shown.then(() => [])]));
    }
    await shown;
    for (let runs = 1; runs < Number(options.runs || 1); ++runs) {
      shown = outcome();
      await page.click('#update');
      await shown;
    }
    step('outcome shown');
  } catch (error) {
    // What the page shows then tells where the run stopped.
    if (error.message !== 'cannot start') problems.push(`page-error no outcome: ${error.message}`);
  }
  const seconds = (Date.now() - started) / 1000;
  extra.push(...await axe('after'));
  if (options.runs) extra.push(`instances ${await instances()}`);
  const shown = await page.evaluate(() => ({
    progress: `${document.getElementById('progress').value}/${document.getElementById('progress').max}`,
    note: document.getElementById('note').textContent,
    problem: document.getElementById('problem').hidden ? '' : document.getElementById('problem').textContent,
    transcript: document.getElementById('transcript').textContent,
    spoken: [...document.getElementById('spoken').children].map((line) => line.textContent).join('|'),
    focus: document.activeElement ? document.activeElement.id : '',
    standIn: window.standInLog,
    timeLeft: window.timeLeftHalfway,
    lastWrite: window.lastWriteToOutcome,

  }));
  if (screenshot) await page.screenshot({ path: screenshot, fullPage: true });
  return format(shown, seconds, extra);
}

// The lines that report what the page showed (see the top).
function format(shown, seconds, extra = []) {
  const lines = [`origin ${origin}`, `first-button ${firstButton}`, `progress ${shown.progress}`,
                 `note ${shown.note}`];
  if (shown.problem) lines.push(`problem ${shown.problem}`);
  if (shown.timeLeft !== undefined) lines.push(`time-left ${shown.timeLeft}`);
  if (shown.visibility) lines.push(`visibility ${shown.visibility}`);
  if (shown.lastWrite !== undefined) lines.push(`last-write-ms ${shown.lastWrite}`);
  lines.push(`spoken ${shown.spoken}`, `focus ${shown.focus}`, ...extra);
  if (shown.standIn) lines.push(`stand-in ${JSON.stringify(shown.standIn)}`);
  lines.push(...problems, `seconds ${seconds}`, `transcript ${Buffer.byteLength(shown.transcript)}`);
  problems = [];
  return `${lines.join('\n')}\n${shown.transcript}\n`;
}

// A gadget plugged in for one case: its node made mode, it waits for a line
// on standard input, then it is unplugged and gives its verdict.
function plug(gadgetOptions, nodeMode) {
  const waiter = `udevadm settle && chmod ${nodeMode} /dev/hidraw* && echo ready && read line`;
  const gadget = spawn(options.gadget, [...gadgetOptions, '--', 'sh', '-c', waiter], { stdio: 'pipe' });
  let stdout = '';
  let stderr = '';
  const ready = new Promise((resolve) => gadget.stdout.on('data', (data) => {
    stdout += data;
    if (stdout.includes('ready\n')) resolve(true);
  }));
  gadget.stderr.on('data', (data) => { stderr += data; });
  const ended = new Promise((resolve) => gadget.on('exit', () => resolve(stderr.trim())));
  return {
    ready: Promise.race([ready, ended.then(() => false)]),
    unplug: () => {
      gadget.stdin.end('done\n');
      return ended;
    },
  };
}

try {
  if (options.gadget) {
    for (const test of JSON.parse(options.cases)) {
      const gadget = plug(test.gadget, test.nodeMode || '666');
      let report = `case ${test.name}\n`;
      if (await gadget.ready) {
        step(`${test.name}: plugged in`);
        options.scriptClick = Boolean(test.scriptClick);
        folder = test.page || options.page;
        options.query = test.query || baseQuery;
        await load(true);
        report += await run(test.screenshot);
      }
      report = report.replace('\n', `\ngadget ${await gadget.unplug()}\n`);
      process.stdout.write(report);
    }
  } else {
    await load(false);
    process.stdout.write(await run(options.screenshot));
  }
} finally {
  await context.close();
  server.close();
  fs.rmSync(profile, { recursive: true, force: true });
  step('Chromium closed');
}
