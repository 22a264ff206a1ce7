// The browser page keeps the run's text after the run has ended: nothing to
// hold.
#include "console/console.h"

void hold_window() {}
