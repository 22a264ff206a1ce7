// The hold of a console program: its window closes when the process ends, so
// the last messages stay readable for HOLD_SECONDS first.
#include "console/console.h"

void hold_window() { pause_seconds(HOLD_SECONDS); }
