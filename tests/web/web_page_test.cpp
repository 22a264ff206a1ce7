// The browser page's own logic, in headless Chromium on this machine: what
// it says when it cannot reach a device, and how its button behaves. A
// script stands in for navigator.hid where one is needed; whole updates
// through a real HID stack are the virtual machine's (tests/vm).
#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/page_driver.h"
#include "support/transcripts.h"

namespace {

const std::string STAND_INS = KORVANE_STAND_INS;

PageView drive(const std::vector<std::string> &options) {
  const ChildResult run = run_command(page_driver(options));
  EXPECT_EQ(run.exit_status, 0) << run.err;
  const PageView view = page_views(run.out)[""];
  EXPECT_EQ(view.problems, std::vector<std::string>{});
  return view;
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

// No device granted and the chooser closed without a choice; a press while
// the run waits for the chooser starts nothing, and a press after the run
// starts a new one on the same page.
TEST(WebPage, AChooserClosedWithoutAChoiceEndsTheRunAndTheButtonStartsOneRunAtATime) {
  const PageView page = drive({"--stand-in", STAND_INS + "/no_device.js", "--presses", "2", "--again"});
  expect_failed_without_device(page, PAGE_NONE_CHOSEN);
  EXPECT_EQ(page.stand_in, R"({"searches":2,"choosers":2})");
}

// Run for a page built with the placeholder only (tests/web/CMakeLists.txt).
TEST(WebPage, APlaceholderBuildWritesOnlyWhenItsAddressAllowsIt) {
  const PageView page = drive({"--stand-in", STAND_INS + "/instant_device.js", "--query", "allow-placeholder=0"});
  EXPECT_EQ(page.transcript, BANNER + "Korvane device detected\n" + PLACEHOLDER_REFUSAL);
  EXPECT_EQ(page.stand_in, R"({"searches":1,"opens":1,"reports":0})");
}

} // namespace
