// How long a write waits: exactly the time-out the run asks for.
#include "hid/hid_device.h"

milliseconds write_wait_milliseconds(milliseconds timeout_ms) { return timeout_ms; }
