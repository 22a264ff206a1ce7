// The browser page's own logic, in Chromium on this machine: how it starts,
// what it says when it cannot start or reach a device, how its button and
// its runs behave, and the pace of a whole update in front and in a hidden
// tab. A script stands in for navigator.hid where one is needed; whole
// updates through a real HID stack are the virtual machine's (tests/vm).
#include <gtest/gtest.h>

#include <regex>

#include "support/child_process.h"
#include "support/page_driver.h"
#include "support/transcripts.h"

namespace {

const std::string STAND_INS = KORVANE_STAND_INS;
const std::string NO_DEVICE = STAND_INS + "/no_device.js";
const std::string INSTANT_DEVICE = STAND_INS + "/instant_device.js";
constexpr double PAUSE_MS = 250;

PageView drive(const std::vector<std::string> &options) {
  const ChildResult run = run_command(page_driver(options));
  EXPECT_EQ(run.exit_status, 0) << run.err;
  const PageView view = page_views(run.out)[""];
  EXPECT_EQ(view.problems, std::vector<std::string>{});
  return view;
}

// A number the stand-in noted, such as "meanGap".
double noted(const PageView &page, const std::string &name) {
  std::smatch found;
  const std::regex number("\"" + name + "\":([0-9.]+)");
  EXPECT_TRUE(std::regex_search(page.stand_in, found, number)) << name << " in " << page.stand_in;
  return found.empty() ? 0 : std::stod(found[1]);
}

void expect_failed_without_device(const PageView &page, const std::string &explanation) {
  EXPECT_EQ(page.transcript, page_without_device(explanation));
  EXPECT_EQ(page.note, "The update failed: see below.");
  EXPECT_EQ(page.progress, "0/233");
}

TEST(WebPage, ABrowserWithoutWebHidIsToldWhichBrowsersHaveIt) {
  expect_failed_without_device(drive({"--stand-in", STAND_INS + "/no_webhid.js"}), PAGE_WITHOUT_WEBHID);
}

// Any name but localhost, opened over plain HTTP, is not a secure origin:
// the browser hides WebHID from it.
TEST(WebPage, APageNotOpenedOverHttpsOrLocalhostSaysSo) {
  const PageView page = drive({"--host", "korvane.test"});
  EXPECT_EQ(page.origin.rfind("http://korvane.test:", 0), 0u) << page.origin;
  expect_failed_without_device(page, page_not_secure(page.origin));
}

// The program arrives 7 s after its request, longer than a click lets the
// browser show its chooser: Update waits for it, then each run started by a
// press opens the chooser once; a press while a run waits for the chooser
// starts nothing.
TEST(WebPage, UpdateWaitsForTheProgramAndEachPressOpensTheChooserOnce) {
  const PageView page = drive({"--stand-in", NO_DEVICE, "--slow-wasm", "7", "--presses", "2", "--runs", "2"});
  EXPECT_EQ(page.first_button, "Loading… disabled");
  expect_failed_without_device(page, PAGE_NONE_CHOSEN);
  EXPECT_EQ(page.stand_in, R"({"searches":2,"choosers":2})");
  EXPECT_EQ(page.focus, "update");
}

// Each run's instance and listeners are let go: after 4 runs only the next
// run's instance, made ahead, is alive. The program is served with a type
// that rules out compiling it while it downloads, which only costs time.
TEST(WebPageRuns, RunsLeaveNothingBehind) {
  PageView page = drive({"--stand-in", INSTANT_DEVICE, "--query", "allow-placeholder=1&fail-at=1", "--runs", "4",
                         "--wasm-type", "application/octet-stream"});
  EXPECT_EQ(page.seen["instances"], "1");
  EXPECT_NE(page.stand_in.find(R"("opens":4,"reports":4,"listeners":0,)"), std::string::npos) << page.stand_in;
}

// Boards with the IDs and other output reports are named and never opened;
// the bootloader's one report, in a nested collection and 16-bit items, is
// found behind them. Pressed from a script: only granted devices count.
TEST(WebPageRuns, DevicesAreMatchedByTheirOutputReports) {
  const std::string refused = " has the bootloader's USB IDs but is not a Korvane bootloader: ";
  const PageView boards =
      drive({"--stand-in", INSTANT_DEVICE, "--query", "allow-placeholder=1&shapes=boards", "--script-click"});
  expect_failed_without_device(boards, "\"Numbered\" (16C0:0478)" + refused +
                                           "its reports are not 1,088-byte block reports.\n\n"
                                           "\"Two reports\" (16C0:0478)" +
                                           refused + "its reports hold 64 and 1,088 bytes, not 1,088.\n\n" +
                                           "\"Nested\" (16C0:0478)" + refused +
                                           "its reports hold 64 bytes, not 1,088.\n\n"
                                           "\"No output\" (16C0:0478)" +
                                           refused + "its reports are not 1,088-byte block reports.\n\n");
  const PageView all =
      drive({"--stand-in", INSTANT_DEVICE, "--query", "allow-placeholder=1&shapes=all&fail-at=2", "--script-click"});
  EXPECT_EQ(all.progress, "1/233");
  EXPECT_NE(all.stand_in.find(R"("opens":1,"reports":2,"listeners":0,"opened":"Korvane bootloader")"),
            std::string::npos)
      << all.stand_in;
}

// Every way the page can fail to start, in words: opened from a file, the
// program missing, unreachable or something else in its place, a server's
// security policy that forbids it, a browser too old; WebHID kept from the page by a policy, and a click too long ago
// for the browser to show its chooser.
TEST(WebPage, APageThatCannotStartOrAskSaysWhyInWords) {
  const std::string loaded = "The page could not load its program from http://localhost:[0-9]+/"
                             "korvane_updater\\.[0-9a-f]{12}\\.wasm: ";
  const std::string whole = "\\. The server must offer every file of the page's folder as it was built\\.";
  for (const auto &[options, expected] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"--from-file"},
            "This page was opened from a file\\. Browsers let a page load its program and use USB devices only over "
            "HTTPS or from this computer as localhost: put the folder on an HTTPS host, or serve it here \\(in the "
            "folder: python3 -m http\\.server --bind 127\\.0\\.0\\.1 8000\\) and open http://localhost:8000/\\."},
           {{"--missing", "wasm"}, loaded + "the server answered HTTP 404" + whole},
           {{"--unreachable", "wasm"}, loaded + "the server did not answer" + whole},
           {{"--wasm-body", "html"},
            loaded + "the server sent something else \\(text/html, HTTP 200\\), not the program" + whole},
           {{"--header", "Content-Security-Policy: script-src 'self'"},
            "The browser refused to compile the page's program \\(.*\\): a security policy forbids it\\. A "
            "Content-Security-Policy that the server sends must allow 'wasm-unsafe-eval', and the browser must be "
            "Chrome, Edge or Opera, version 97 or later\\."},
           {{"--stand-in", STAND_INS + "/old_browser.js"},
            "This browser is based on Chromium 96; the page needs version 97 or later of Chrome, Edge or Opera\\. "
            "Update the browser, then open this page again\\."}}) {
    const PageView page = drive(options);
    EXPECT_TRUE(std::regex_match(page.problem, std::regex(expected))) << page.problem;
    EXPECT_EQ(page.transcript, "");
  }
  expect_failed_without_device(
      drive({"--header", "Permissions-Policy: hid=()"}),
      "WebHID is turned off for this page by a permissions policy (of the server that sends it, or of a page that "
      "shows it in a frame). Open the page on its own, from a server that allows hid.\n\n");
  expect_failed_without_device(
      drive({"--stand-in", NO_DEVICE, "--query", "chooser-ms=0"}),
      "The browser answered at once without showing its list of devices: a policy of its administrator "
      "(DefaultWebHidGuardSetting or WebHidBlockedForUrls) may keep web pages from USB devices. Ask them to allow "
      "this page.\n\n");
  expect_failed_without_device(drive({"--stand-in", NO_DEVICE, "--query", "search-ms=5500"}),
                               "The browser shows its list of devices only right after a click, and that moment "
                               "had passed. Press Update again.\n\n");
}

// Run for a page built with the placeholder only (tests/web/CMakeLists.txt).
TEST(WebPage, APlaceholderBuildWritesOnlyWhenItsAddressAllowsIt) {
  const PageView page = drive({"--stand-in", INSTANT_DEVICE, "--query", "allow-placeholder=0"});
  EXPECT_EQ(page.transcript, BANNER + "Korvane device detected\n" + PLACEHOLDER_REFUSAL);
  EXPECT_EQ(page.stand_in, R"({"searches":1,"opens":1,"reports":0,"listeners":0,"opened":"Korvane bootloader"})");
}

// An update, and around it what a user, another tab and others' scripts
// do: a second press, an error event and an unhandled rejection that are
// not the page's (at report 12), Update pressed in a second tab (refused
// there), an attempt to leave (the browser asks first). The run goes on
// until its device fails report 40, every report written once, in order,
// each after the whole pause; axe-core finds nothing before, during or after
// it, screen readers get the messages without the dots, and the focus is
// back on Update. (A whole update through the same, 233 reports to the
// success text, is drive_page.mjs with these options and no fail-at.)
TEST(WebPageRuns, AnUpdateKeepsItsPaceThroughWhatHappensAroundIt) {
  PageView page = drive({"--stand-in", INSTANT_DEVICE, "--query", "allow-placeholder=1&fail-at=40", "--presses", "2",
                         "--foreign-errors", "--second-tab", "--leave", "--axe"});
  EXPECT_EQ(page.transcript,
            output_through_dots(40) + "err 0: NotAllowedError: Failed to write the report.\n" + WRITE_FAILURE_MESSAGE);
  EXPECT_EQ(page.progress, "39/233");
  EXPECT_NE(page.stand_in.find(R"("reports":40,"listeners":0,"opened":"Korvane bootloader","inOrder":true)"),
            std::string::npos)
      << page.stand_in;
  // Time in the page has a resolution of 0.1 ms.
  EXPECT_GE(noted(page, "shortestGap"), PAUSE_MS - 0.1);
  EXPECT_EQ(page.seen["button-while-writing"], "Update disabled");
  EXPECT_EQ(page.seen["second-tab"],
            "An update is running in another tab or window: wait for it to end there, then press Update.");
  EXPECT_EQ(page.seen["leave-prompt"], "beforeunload");
  for (const char *phase : {"axe before", "axe during", "axe after"})
    EXPECT_EQ(page.seen[phase], "-") << phase;
  EXPECT_EQ(page.spoken, "Korvane_Updater with firmware version 9.32|Korvane device detected|Writing firmware|"
                         "err 0: NotAllowedError: Failed to write the report.|error writing to Korvane");
  EXPECT_EQ(page.focus, "update");
}

// In a tab behind another, where the browser slows a page's own timers to
// about one a second, the reports keep the pace they have in front: the
// page keeps time with a worker's timer.
TEST(WebPageRuns, AHiddenTabKeepsThePace) {
  const PageView page = drive(
      {"--stand-in", INSTANT_DEVICE, "--query", "allow-placeholder=1&fail-at=20", "--hidden", "--timeout", "120"});
  EXPECT_EQ(page.visibility, "hidden");
  EXPECT_EQ(page.progress, "19/233");
  EXPECT_GE(noted(page, "shortestGap"), PAUSE_MS - 0.1);
  EXPECT_LE(noted(page, "meanGap"), 1.1 * PAUSE_MS);
}

} // namespace
