// Writing one output report to the bootloader in the browser page, through
// WebHID's sendReport, with a bounded wait.
//
// sendReport has no time-out and cannot be cancelled, so the wait races it
// against the page's clock (Module.after, a worker's timer, which keeps time
// in a hidden page). When the clock wins, the device is closed, so that
// nothing more reaches it through this page, and the late write's outcome is
// ignored; the run then ends, as after any failed write. The clock is only
// heard once the page's thread is free, and the write's answer may be
// waiting behind it: the page lets whatever is waiting run (one more turn of
// the clock) before it calls the write timed out, as a wait for a completion
// that has happened succeeds however late the waiting thread wakes. A device
// unplugged meanwhile may leave its write unanswered: the browser's word that
// it is gone ends the wait as the write's failure, and a later write that
// fails waits a moment for that word. Once the page has stopped
// the run (Module.stopped), nothing more is sent.
#include <cstring>
#include <emscripten.h>

#include "console/console.h"
#include "hid/hid_device.h"
#include "hid/hid_web.h"

namespace {

enum write_outcome {
  WRITE_DONE = 0,
  WRITE_TIMED_OUT = 1,
  WRITE_FAILED = 2,  // the reason is the page's last error
  WRITE_REFUSED = 3, // failed at once, the first write to a device that is still there
};

} // namespace

// Sends report ID 0 and size bytes from payload to the device numbered
// handle, waiting at most timeout_ms; one of write_outcome. The page hears of
// every report written (Module.onReportWritten), for its progress bar.
// clang-format off
EM_ASYNC_JS(int, web_send_report, (int handle, const unsigned char *payload, int size, int timeout_ms), {
  const device = Module.hidDevices[handle - 1];
  const writes = (Module.hidWrites = Module.hidWrites || []);
  const first = !writes[handle];
  writes[handle] = (writes[handle] || 0) + 1;
  const disconnected = () => new DOMException("The device was disconnected.", "NotFoundError");
  let timer;
  let unplugged;
  let gone;
  let outcome;
  const begun = performance.now();
  try {
    if (Module.stopped) throw new DOMException("The update was stopped.", "AbortError");
    if (Module.hidGone.has(device)) throw disconnected();
    /* A copy: the run reuses its buffer for the next block. */
    const report = HEAPU8.slice(payload, payload + size);
    timer = Module.after(timeout_ms >>> 0);
    const timedOut = timer.then(() => Module.after(0)).then(() => "timed out");
    gone = new Promise((resolve, reject) => {
      unplugged = (event) => {
        if (event.device === device) reject(disconnected());
      };
      navigator.hid.addEventListener("disconnect", unplugged);
    });
    outcome = await Promise.race([ device.sendReport(0, report).then(() => "done"), timedOut, gone ]);
  } catch (error) {
    Module.lastError = error;
    outcome = "failed";
  }
  /* A node the browser may only read refuses the write at once; a device
     that does not take the report fails only after the USB's own time-out. */
  const atOnce = performance.now() - begun < 1000;
  /* A later write that fails is most likely to a device being unplugged,
     and can fail before the browser says that it is gone (under load, a
     second later): up to two seconds for its word, so that the failure is
     named as what it is. */
  if (outcome == "failed" && !first && gone && !Module.hidGone.has(device)) {
    await Promise.race([ gone.catch(() => 0), Module.after(2000) ]);
    if (Module.hidGone.has(device)) Module.lastError = disconnected();
  }
  if (timer) timer.cancel();
  if (unplugged) navigator.hid.removeEventListener("disconnect", unplugged);
  if (outcome == "done") {
    try {
      if (Module.onReportWritten) Module.onReportWritten();
    } catch (error) {
    }
    return 0;
  }
  if (outcome == "timed out") {
    Module.hidDevices[handle - 1] = null;
    try {
      await device.close();
    } catch (error) {
    }
    return 1;
  }
  let present = false;
  try {
    present = device.opened && !Module.hidGone.has(device) && (await navigator.hid.getDevices()).includes(device);
  } catch (error) {
  }
  return first && atOnce && present ? 3 : 2;
});
// clang-format on

bool hid_write_report(device_handle device, const unsigned char *payload, std::uint32_t size, milliseconds timeout_ms) {
  if (!hid_pause_and_check_size(size)) return false;
  switch (web_send_report(device, payload, static_cast<int>(size), static_cast<int>(timeout_ms))) {
  case WRITE_DONE:
    return true;
  case WRITE_TIMED_OUT:
    log_progress("Timed out writing to device.\n");
    return false;
  case WRITE_REFUSED:
    // A device the browser opened but may not write to: on Linux, a hidraw
    // node it could open for reading only.
    print_system_error();
    web_advise_udev_rule();
    return false;
  default:
    print_system_error();
    return false;
  }
}
