// The page around the updater's program (korvane_updater.*.js and .wasm,
// built from the same sources as the console updaters): one button starts an
// update; the program's own output shows as it is written, in one transcript
// as in a console window, beside a progress bar of the reports written.
//
// Each update runs in an instance of the program of its own, so no state is
// carried from one run to the next. The program is compiled once, when the
// page loads, and the next run's instance is made ahead, so that a press on
// Update starts the run, and with it the device search and the browser's
// device chooser, at once: the browser shows its chooser only right after a
// click. The address may carry allow-placeholder=1, which lets a build that
// carries the placeholder image write it, as KORVANE_ALLOW_PLACEHOLDER=1 does
// for the console updater; a build with real firmware ignores it.
//
// Plain ES2017 and no newer, so that a browser too old for the page still
// runs this far and says so.
'use strict';

if (typeof document === 'undefined') {
  // The page's clock, as a dedicated worker: the browser throttles the timers
  // of a hidden page to about one a second, not those of its workers, and the
  // pause before each report and each write's time-out must keep time while
  // the user looks at another tab.
  self.onmessage = (event) => setTimeout(() => self.postMessage(event.data[0]), event.data[1]);
} else {
  (() => {
    const button = document.getElementById('update');
    const note = document.getElementById('note');
    const problem = document.getElementById('problem');
    const progress = document.getElementById('progress');
    const timeLeft = document.getElementById('time-left');
    const transcript = document.getElementById('transcript');
    const messages = document.getElementById('messages');
    const spoken = document.getElementById('spoken');
    const pageScript = document.currentScript;
    document.body.classList.add('started');

    // The program's files, named by the build with a hash of their content
    // (index.html names the versions that belong together).
    const PROGRAM_JS = document.getElementById('program').getAttribute('src');
    const PROGRAM_WASM = pageScript.getAttribute('data-wasm');
    // The first release of Chrome (and so of Edge and Opera) with every
    // feature the page needs: 'wasm-unsafe-eval' in its security policy came
    // last, in 97, after WebHID (89).
    const MINIMUM_CHROME = 97;
    // Until two reports are written: the 250 ms pause and a quick write.
    const SECONDS_PER_REPORT_GUESS = 0.27;
    // One update of a bootloader at a time across this browser's tabs and
    // windows. WebHID tells no two bootloaders apart (no serial number), so
    // one lock stands for every bootloader.
    const LOCK = 'korvane-bootloader-16C0:0478';

    const allowPlaceholder = new URLSearchParams(location.search).get('allow-placeholder') === '1';
    let compiled = null;
    let next = null; // the next run's instance, made ahead
    let running = false;

    // The clock (see above); the page's own timers where no worker starts,
    // or once it has failed.
    const waiting = new Map(); // id: { resolve, due }
    let clock = null;
    let lastTimer = 0;
    const onPageTimer = (id, entry) => {
      entry.handle = setTimeout(() => {
        waiting.delete(id);
        entry.resolve();
      }, Math.max(0, entry.due - performance.now()));
    };
    try {
      clock = new Worker(pageScript.src);
      clock.onmessage = (event) => {
        const entry = waiting.get(event.data);
        waiting.delete(event.data);
        if (entry) entry.resolve();
      };
      clock.onerror = () => {
        clock = null;
        waiting.forEach((entry, id) => onPageTimer(id, entry));
      };
    } catch (error) {
      clock = null;
    }
    // A promise fulfilled ms later; its cancel() lets go of whatever waits
    // on it (a write's time-out, once the write is done).
    function after(ms) {
      const id = (lastTimer += 1);
      const timer = new Promise((resolve) => {
        const entry = { resolve, due: performance.now() + ms };
        waiting.set(id, entry);
        if (clock) clock.postMessage([id, ms]);
        else onPageTimer(id, entry);
      });
      timer.cancel = () => {
        const entry = waiting.get(id);
        if (entry) clearTimeout(entry.handle);
        waiting.delete(id);
      };
      return timer;
    }

    // The program's output: each write at once in the transcript, and whole
    // lines to screen readers (#spoken), without the progress dots, which the
    // program writes one at a time.
    let unspoken = '';
    function speak(line) {
      if (line.trim() === '') return;
      const item = document.createElement('p');
      item.textContent = line;
      spoken.append(item);
    }
    function show(stream, text) {
      if (text === '') return;
      if (stream === 2) {
        const span = document.createElement('span');
        span.className = 'problem';
        span.textContent = text;
        transcript.append(span);
      } else {
        transcript.append(text);
      }
      if (text === '.') {
        speak(unspoken);
        unspoken = '';
        return;
      }
      const lines = (unspoken + text).split('\n');
      unspoken = lines.pop();
      lines.forEach(speak);
    }

    function showTimeLeft(seconds) {
      timeLeft.textContent = `about ${Math.max(1, Math.ceil(seconds))} s left`;
    }

    // Why the page cannot start, in words, in place of the button's use.
    function cannotStart(text) {
      problem.textContent = text;
      problem.hidden = false;
      button.textContent = 'Update';
      button.disabled = true;
    }

    function chromeVersion() {
      const brands = (navigator.userAgentData && navigator.userAgentData.brands) || [];
      const chromium = brands.find((brand) => brand.brand === 'Chromium');
      if (chromium) return Number(chromium.version);
      const found = / Chrom(?:e|ium)\/(\d+)/.exec(navigator.userAgent);
      return found ? Number(found[1]) : 0;
    }

    const tooOld = (version) =>
      `This browser is based on Chromium ${version}; the page needs version ${MINIMUM_CHROME} or later of Chrome, ` +
      'Edge or Opera. Update the browser, then open this page again.';

    // The program's files fetched and compiled, or what stood in the way.
    async function loadProgram() {
      if (location.protocol === 'file:') {
        throw new Error('This page was opened from a file. Browsers let a page load its program and use USB ' +
                        'devices only over HTTPS or from this computer as localhost: put the folder on an HTTPS ' +
                        'host, or serve it here (in the folder: python3 -m http.server --bind 127.0.0.1 8000) ' +
                        'and open http://localhost:8000/.');
      }
      const version = chromeVersion();
      if (version > 0 && version < MINIMUM_CHROME) throw new Error(tooOld(version));
      const missing = (address, why) =>
        new Error(`The page could not load its program from ${address}: ${why}. The server must offer ` +
                  "every file of the page's folder as it was built.");
      if (typeof createKorvaneUpdater !== 'function') {
        const address = new URL(PROGRAM_JS, document.baseURI).href;
        let why = 'the browser did not run it';
        try {
          const response = await fetch(address, { cache: 'no-store' });
          if (!response.ok) why = `the server answered HTTP ${response.status}`;
        } catch (error) {
          why = 'the server did not answer';
        }
        throw missing(address, why);
      }
      const address = new URL(PROGRAM_WASM, document.baseURI).href;
      let response;
      try {
        response = await fetch(address);
      } catch (error) {
        throw missing(address, 'the server did not answer');
      }
      if (!response.ok) throw missing(address, `the server answered HTTP ${response.status}`);
      const type = response.headers.get('Content-Type') || 'no type';
      let module;
      try {
        // Compiled while it downloads when labelled as WebAssembly.
        if (/^application\/wasm\b/.test(type)) module = await WebAssembly.compileStreaming(response);
        const bytes = module ? null : new Uint8Array(await response.arrayBuffer());
        if (bytes && !(bytes[0] === 0 && bytes[1] === 0x61 && bytes[2] === 0x73 && bytes[3] === 0x6d)) {
          throw missing(address, `the server sent something else (${type}, HTTP ${response.status}), not ` +
                                 'the program');
        }
        if (!module) module = await WebAssembly.compile(bytes);
      } catch (error) {
        if (!(error instanceof WebAssembly.CompileError)) throw error;
        // A security policy without 'wasm-unsafe-eval' (the server's, or a
        // browser too old for the page's own) refuses any program.
        if (/disallowed|Content Security/i.test(error.message)) {
          throw new Error(`The browser refused to compile the page's program (${error.message}): a security ` +
                          "policy forbids it. A Content-Security-Policy that the server sends must allow " +
                          `'wasm-unsafe-eval', and the browser must be Chrome, Edge or Opera, version ` +
                          `${MINIMUM_CHROME} or later.`);
        }
        throw missing(address, `it does not compile (${error.message}), as if cut short or changed on the way`);
      }
      return module;
    }

    // A new instance of the program, ready to run: its callbacks are the
    // run's, and whatever the program throws ends the run (finish).
    function prepare() {
      const run = { decoders: { 1: new TextDecoder(), 2: new TextDecoder() }, firstWrittenAt: 0, ended: false };
      const guard = (instance) => {
        const exports = {};
        for (const name of Object.keys(instance.exports)) {
          const value = instance.exports[name];
          exports[name] = typeof value !== 'function' ? value : function (...args) {
            try {
              return value.apply(this, args);
            } catch (error) {
              if (!run.ended) finish(run, 1, error);
              throw error;
            }
          };
        }
        return { exports };
      };
      const config = {
        after,
        instantiateWasm(imports, receive) {
          WebAssembly.instantiate(compiled, imports).then((instance) => receive(guard(instance)),
                                                             (error) => cannotStart(`The page's program did not start: ${error.message}`));
          return {};
        },
        preRun: [(module) => {
          if (allowPlaceholder) module.ENV.KORVANE_ALLOW_PLACEHOLDER = '1';
        }],
        onOutput(stream, bytes) {
          show(stream, run.decoders[stream].decode(bytes, { stream: true }));
        },
        onBlocksToWrite(blocks) {
          progress.max = blocks;
          showTimeLeft(blocks * SECONDS_PER_REPORT_GUESS);
        },
        onReportWritten() {
          progress.value += 1;
          const now = performance.now();
          if (progress.value === 1) run.firstWrittenAt = now;
          const perReport = progress.value > 1 ? (now - run.firstWrittenAt) / 1000 / (progress.value - 1)
                                               : SECONDS_PER_REPORT_GUESS;
          if (progress.value < progress.max) showTimeLeft(perReport * (progress.max - progress.value));
          else timeLeft.textContent = '';
        },
        onExit: (status) => finish(run, status, null),
        onAbort: (what) => finish(run, 1, new Error(what)),
      };
      return createKorvaneUpdater(config).then((module) => {
        run.module = module;
        return run;
      });
    }

    function leavingWarning(event) {
      event.preventDefault();
      event.returnValue = '';
    }

    // The run's end, once its program has ended (exit, abort or an error
    // thrown out of it): no more writes can leave it; the devices it left
    // open are closed, then the page is ready for the next run.
    async function finish(run, status, error) {
      if (run.ended) return;
      run.ended = true;
      run.module.stopped = true;
      if (error && error.name !== 'ExitStatus') show(2, `The updater stopped: ${error.message || error}\n`);
      speak(unspoken);
      unspoken = '';
      if (run.module.hidRelease) await run.module.hidRelease();
      timeLeft.textContent = '';
      note.textContent = status === 0 ? 'The update succeeded.' : 'The update failed: see below.';
      removeEventListener('beforeunload', leavingWarning);
      run.done();
    }

    // The program's own errors reach the window as unhandled rejections once
    // they have ended the run; others' errors never end a run.
    addEventListener('unhandledrejection', (event) => {
      const reason = event.reason;
      if (reason && (reason.name === 'ExitStatus' || reason instanceof WebAssembly.RuntimeError)) event.preventDefault();
    });

    async function start(clicked) {
      let run;
      try {
        run = await next;
      } catch (error) {
        cannotStart(`The page's program did not start: ${error.message}`);
        return;
      }
      next = null;
      running = true;
      button.disabled = true;
      addEventListener('beforeunload', leavingWarning);
      note.textContent = 'Updating…';
      transcript.textContent = '';
      messages.hidden = false;
      spoken.textContent = '';
      progress.value = 0;
      progress.max = 1;
      timeLeft.textContent = '';
      const ended = new Promise((resolve) => {
        run.done = resolve;
      });
      // A run started by a script, with no click behind it, may not open the
      // browser's chooser.
      run.module.clicked = clicked;
      try {
        run.module.callMain([]);
      } catch (error) {
        finish(run, 1, error);
      }
      await ended;
      next = prepare();
      await next.catch(() => null);
      running = false;
      button.disabled = false;
      // Disabled, the button lost the focus to the page: it gets it back.
      if (!document.activeElement || document.activeElement === document.body) button.focus();
    }

    function update(event) {
      if (running || !next) {
        note.textContent = 'An update is running: wait for it to end.';
        return;
      }
      const clicked = event.isTrusted;
      if (!navigator.locks) {
        start(clicked);
        return;
      }
      running = true;
      navigator.locks.request(LOCK, { ifAvailable: true }, (lock) => {
        if (lock) return start(clicked);
        running = false;
        note.textContent = 'An update is running in another tab or window: wait for it to end there, then press Update.';
        return null;
      });
    }

    button.addEventListener('click', update);
    loadProgram()
      .then((module) => {
        compiled = module;
        next = prepare();
        return Promise.all([next, after(0)]);
      })
      .then(() => {
        button.textContent = 'Update';
        button.disabled = false;
      })
      .catch((error) => cannotStart(error.message));
  })();
}
