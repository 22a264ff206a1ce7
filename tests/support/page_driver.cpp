/*
 * Builds the command that runs the page driver under Node.js and parses what that driver prints
 * into one PageView per case. Output is read line by line: a "case NAME" line picks the view, and
 * later keyed lines fill its fields until the next case, with lines before any case going to the
 * view named "". A "transcript N" line is followed by N raw bytes, taken whole so that their line
 * breaks are not read as keys.
 */
#include "support/page_driver.h"

#include <cstdlib>

#include "support/transcripts.h"

namespace {

// An unset variable gives an empty string, so each flag in the command is still followed by a
// value.
std::string environment(const char *name) {
  const char *value = std::getenv(name);
  return value != nullptr ? value : "";
}

bool starts_with(const std::string &text, const std::string &head) { return text.compare(0, head.size(), head) == 0; }

} // namespace

std::vector<std::string> page_driver(const std::vector<std::string> &options) {
  std::vector<std::string> command{"node",           KORVANE_DRIVE_PAGE,
                                   "--node-modules", environment("KORVANE_NODE_MODULES"),
                                   "--page",         environment("KORVANE_PAGE_DIR")};
  command.insert(command.end(), options.begin(), options.end());
  return command;
}

std::map<std::string, PageView> page_views(const std::string &printed) {
  std::map<std::string, PageView> views;
  // std::map never moves its nodes on insertion, so this pointer stays valid as later cases are
  // added.
  PageView *view = &views[""];
  for (std::size_t at = 0; at < printed.size();) {
    std::size_t end = printed.find('\n', at);
    if (end == std::string::npos) end = printed.size();
    const std::string line = printed.substr(at, end - at);
    // With no space in the line, find gives npos and npos + 1 wraps to 0, so the value is the
    // whole line.
    const std::string value = line.substr(line.find(' ') + 1);
    at = end + 1;
    if (starts_with(line, "case ")) view = &views[value];
    if (starts_with(line, "gadget ")) view->gadget = value;
    if (starts_with(line, "origin ")) view->origin = value;
    if (starts_with(line, "first-button ")) view->first_button = value;
    if (starts_with(line, "progress ")) view->progress = value;
    if (starts_with(line, "note ")) view->note = value;
    if (starts_with(line, "problem ")) view->problem = value;
    if (starts_with(line, "time-left ")) view->time_left = value;
    if (starts_with(line, "visibility ")) view->visibility = value;
    if (starts_with(line, "spoken ")) view->spoken = value;
    if (starts_with(line, "focus ")) view->focus = value;
    if (starts_with(line, "seconds ")) view->seconds = std::strtod(value.c_str(), nullptr);
    for (const char *key : {"second-tab", "leave-prompt", "instances", "last-write-ms", "button-while-writing"}) {
      if (starts_with(line, std::string(key) + " ")) view->seen[key] = value;
    }
    // A line "axe PHASE REST" is stored under the key "axe PHASE" with REST as its value.
    if (starts_with(line, "axe "))
      view->seen["axe " + value.substr(0, value.find(' '))] = value.substr(value.find(' ') + 1);
    if (starts_with(line, "stand-in ")) view->stand_in = value;
    if (starts_with(line, "page-error ") || starts_with(line, "foreign-request ")) view->problems.push_back(line);
    if (starts_with(line, "transcript ")) {
      const std::size_t size = std::strtoul(value.c_str(), nullptr, 10);
      // The transcript starts right after its header line; skipping size + 1 also passes the one
      // separator byte after it.
      view->transcript = printed.substr(at, size);
      at += size + 1;
    }
  }
  return views;
}

std::string page_without_device(const std::string &explanation) {
  return BANNER + explanation + NO_DEVICE_MESSAGE + "\n";
}
