// System error text in the browser page: the error of the page's last failed
// device call, a DOMException, as its legacy code and its name and message.
#include <cstdio>
#include <emscripten.h>

#include "console/console.h"

// clang-format off
EM_JS(int, web_last_error, (char *text, int size), {
  const error = Module.lastError;
  const bytes = new TextEncoder().encode(error ? String(error) : "Unknown error").subarray(0, size - 1);
  HEAPU8.set(bytes, text);
  HEAPU8[text + bytes.length] = 0;
  return error && Number.isInteger(error.code) ? error.code : 0;
});
// clang-format on

void print_system_error() {
  char text[256];
  const int code = web_last_error(text, sizeof text);
  std::printf("err %ld: %s\n", static_cast<long>(code), text);
}
