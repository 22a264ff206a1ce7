// The page's entry. Each press of Update starts a new instance of the
// program, which runs the update once, as a process of the console program
// does, and ends with exit: the page hears of the status there.
#include <cstdlib>
#include <emscripten.h>

#include "driver/update_run.h"

// The number of reports the run will send, for the page's progress bar.
// clang-format off
EM_JS(void, web_announce_blocks, (int blocks), {
  if (Module.onBlocksToWrite) Module.onBlocksToWrite(blocks);
});
// clang-format on

int main() {
  web_announce_blocks(blocks_in_pass());
  // exit, not return: once the run has paused for the browser (Asyncify),
  // what main returns reaches no one, while exit always reaches the page.
  std::exit(run_update());
}
