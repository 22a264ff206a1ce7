// The page's sleep: the run yields to the browser and resumes when the time
// is up (Asyncify), so the page stays responsive and draws each dot.
#include <emscripten.h>

#include "console/console.h"

void sleep_milliseconds(milliseconds ms) { emscripten_sleep(ms); }
