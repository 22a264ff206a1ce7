// The page around the updater's program (korvane_updater.js and .wasm,
// built from the same sources as the console updaters): one button starts an
// update; the program's own output shows as it is written, in one transcript
// as in a console window, beside a progress bar of the reports written.
//
// Each update runs in a new instance of the program, so no state is carried
// from one run to the next; the program is compiled once, when the page
// loads, so that a run starts at once and the page works offline from then
// on. The address may carry allow-placeholder=1, which lets a build that
// carries the placeholder image write it, as KORVANE_ALLOW_PLACEHOLDER=1
// does for the console updater; a build with real firmware ignores it.
'use strict';

(() => {
  const button = document.getElementById('update');
  const note = document.getElementById('note');
  const progress = document.getElementById('progress');
  const timeLeft = document.getElementById('time-left');
  const transcript = document.getElementById('transcript');

  const WASM = 'korvane_updater.wasm';
  // Until two reports are written: the 250 ms pause and a quick write.
  const SECONDS_PER_REPORT_GUESS = 0.27;

  const allowPlaceholder = new URLSearchParams(location.search).get('allow-placeholder') === '1';
  // A server that does not label the file application/wasm rules out
  // compiling while it downloads, not compiling.
  const program = WebAssembly.compileStreaming(fetch(WASM)).catch(() =>
    fetch(WASM).then((response) => response.arrayBuffer()).then((bytes) => WebAssembly.compile(bytes)));
  let running = false;
  // Ends the run in progress with an error of the program's own.
  let crashed = null;

  // The program ends by exit, which its runtime reports by throwing out of
  // the callback it runs in; the page has heard of it through onExit. Any
  // other error thrown out of the program ends the run: it cannot go on.
  window.addEventListener('unhandledrejection', (event) => {
    if (event.reason && event.reason.name === 'ExitStatus') event.preventDefault();
    else if (crashed) crashed(event.reason);
  });
  window.addEventListener('error', (event) => {
    if (crashed) crashed(event.error || new Error(event.message));
  });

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
  }

  function showTimeLeft(seconds) {
    timeLeft.textContent = `about ${Math.max(1, Math.ceil(seconds))} s left`;
  }

  async function update() {
    if (running) {
      note.textContent = 'An update is running: wait for it to end.';
      return;
    }
    running = true;
    button.disabled = true;
    note.textContent = 'Updating…';
    transcript.textContent = '';
    progress.value = 0;
    progress.max = 1;
    timeLeft.textContent = '';

    const decoders = { 1: new TextDecoder(), 2: new TextDecoder() };
    let firstWrittenAt = 0;
    let failed;
    const instance = {
      instantiateWasm(imports, receive) {
        program.then((compiled) => WebAssembly.instantiate(compiled, imports)).then(receive, failed);
        return {};
      },
      preRun: [(module) => {
        if (allowPlaceholder) module.ENV.KORVANE_ALLOW_PLACEHOLDER = '1';
      }],
      onOutput(stream, bytes) {
        show(stream, decoders[stream].decode(bytes, { stream: true }));
      },
      onBlocksToWrite(blocks) {
        progress.max = blocks;
        showTimeLeft(blocks * SECONDS_PER_REPORT_GUESS);
      },
      onReportWritten() {
        progress.value += 1;
        const now = performance.now();
        if (progress.value === 1) firstWrittenAt = now;
        const perReport = progress.value > 1 ? (now - firstWrittenAt) / 1000 / (progress.value - 1)
                                             : SECONDS_PER_REPORT_GUESS;
        if (progress.value < progress.max) showTimeLeft(perReport * (progress.max - progress.value));
        else timeLeft.textContent = '';
      },
    };
    let status;
    try {
      status = await new Promise((resolve, reject) => {
        failed = reject;
        crashed = reject;
        instance.onExit = resolve;
        instance.onAbort = (what) => reject(new Error(what));
        createKorvaneUpdater(instance).then((module) => module.callMain([]), reject);
      });
    } catch (error) {
      show(2, `The updater stopped: ${error && error.message ? error.message : error}\n`);
      status = 1;
    }
    crashed = null;
    // What the run left open, closed as a system does at the end of a process.
    for (const device of instance.hidDevices || []) {
      if (device && device.opened) device.close().catch(() => {});
    }
    timeLeft.textContent = '';
    note.textContent = status === 0 ? 'The update succeeded.' : 'The update failed: see below.';
    running = false;
    button.disabled = false;
  }

  button.addEventListener('click', update);
})();
