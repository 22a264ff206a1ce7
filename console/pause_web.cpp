// The page's sleep: the run yields to the browser and resumes when the time
// is up (Asyncify), so the page stays responsive and draws each dot. The time
// is kept by the page's clock (Module.after, a worker's timer), which the
// browser does not slow down while the page is hidden, as it does the page's
// own timers.
#include <emscripten.h>

#include "console/console.h"

// clang-format off
EM_ASYNC_JS(void, web_sleep, (unsigned ms), {
  await Module.after(ms >>> 0);
});
// clang-format on

void sleep_milliseconds(milliseconds ms) { web_sleep(ms); }
