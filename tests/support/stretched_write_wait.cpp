// Write time-outs stretched by KORVANE_TEST_TIMEOUT_FACTOR (a whole number
// from 1 to 100; anything else counts as 1), for the updaters that reach a
// real HID stack only through software emulation (the virtual machine's
// kernel, Wine and Chromium in it). There a write the device takes at once
// can keep the emulated machine busy for longer than the 250 ms time-out,
// the more so beside other work. Linked only into test programs, ahead of
// the link library's own write_wait.cpp; the binary checks see to it that
// no file that ships carries the variable.
#include <cstdlib>

#include "hid/hid_device.h"

milliseconds write_wait_milliseconds(milliseconds timeout_ms) {
  const char *text = std::getenv("KORVANE_TEST_TIMEOUT_FACTOR");
  const long factor = text != nullptr ? std::strtol(text, nullptr, 10) : 1;
  return factor >= 1 && factor <= 100 ? timeout_ms * static_cast<milliseconds>(factor) : timeout_ms;
}
