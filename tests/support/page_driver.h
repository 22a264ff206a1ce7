// The browser page in headless Chromium, pressed and read as a user would
// (tests/web/drive_page.mjs), and what it showed.
#pragma once

#include <map>
#include <string>
#include <vector>

struct PageView {
  std::string gadget;                      // the gadget's verdict, for a case run against one
  std::string origin;                      // where the page was served: http://HOST:PORT
  std::string first_button;                // the button as the page loaded: "TEXT enabled|disabled"
  std::string progress;                    // the progress bar: "VALUE/MAX"
  std::string note;                        // the line beside the button
  std::string problem;                     // why the page cannot start, if it says so
  std::string time_left;                   // beside the bar, seen halfway through
  std::string visibility;                  // the page's visibility at the outcome (hidden tabs)
  std::string spoken;                      // what screen readers were given, lines joined by |
  std::string focus;                       // the id of the element with the focus at the end
  std::map<std::string, std::string> seen; // second-tab, leave-prompt, instances, last-write-ms, axe PHASE
  std::string stand_in;                    // what a stand-in for navigator.hid counted (JSON)
  std::vector<std::string> problems;       // errors the page raised, requests to other hosts
  std::string transcript;                  // the program's output, as the page shows it
  double seconds = 0;                      // from the press to the outcome
};

// The command that drives the page in KORVANE_PAGE_DIR with Node.js and the
// modules in KORVANE_NODE_MODULES (both from the environment), with the
// driver's options.
std::vector<std::string> page_driver(const std::vector<std::string> &options);

// What the driver printed, by case name ("" for a run without cases).
std::map<std::string, PageView> page_views(const std::string &printed);

// The page's transcript when the run, found no device, explains why first.
std::string page_without_device(const std::string &explanation);
