// Whole updates through real HID stacks, run inside the virtual machine of
// tools/vm/run-vm.sh: the bootloader is a USB gadget of the guest's kernel
// (korvane_gadget), reached through usbhid and hidraw by the Linux updater,
// and through Wine's hidclass and winebus over the same hidraw node by the
// Windows exe. The updaters are the ones built, unmodified; the device checks
// every report and the memory as the simulated bootloader does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "report_check.h"
#include "support/child_process.h"
#include "support/page_driver.h"
#include "support/transcripts.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string GADGET = KORVANE_GADGET;

// The block addresses in order that the image in the HEX file the build
// embedded sends.
std::vector<std::string> expected_trace_of_hex(const std::string &hex) {
  ExpectedUpdate expected;
  std::string error;
  if (!expected_update_from_hex(hex, expected, error)) ADD_FAILURE() << error;
  return ::expected_trace(expected);
}

// The first word of each line of a gadget trace: the block addresses.
std::vector<std::string> traced_blocks(const std::string &path) {
  std::vector<std::string> blocks;
  for (const std::string &line : lines_of(read_file(path)))
    blocks.push_back(line.substr(0, line.find(' ')));
  return blocks;
}

bool ends_with(const std::string &text, const std::string &tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// What a stream has delivered so far, and when each byte was first seen.
struct Capture {
  std::string text;
  std::vector<Clock::time_point> seen;
  double ms_between(std::size_t from, std::size_t to) const {
    if (to >= seen.size() || from > to) return -1;
    return std::chrono::duration<double, std::milli>(seen[to] - seen[from]).count();
  }
};

// How often a background command's output files are looked at.
constexpr int POLL_MS = 5;

// A command running in the background with its output sent to files, which
// are looked at every few milliseconds: precise enough for time-outs of a
// quarter second and more.
class Background {
public:
  explicit Background(const std::vector<std::string> &argv)
      : pid_(spawn_command(argv, out_file_.path, err_file_.path)) {}
  ~Background() {
    if (running()) {
      kill(pid_, SIGKILL);
      wait_for_exit(10);
    }
  }

  bool running() const { return pid_ > 0 && exit_status_ == -2; }

  // Collects output until done says so or seconds pass; false on the latter.
  bool wait_until(const std::function<bool()> &done, double seconds) {
    const auto give_up = Clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      collect();
      if (done()) return true;
      if (Clock::now() > give_up) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(POLL_MS));
    }
  }

  // Waits for the command to end; its exit status, 128 + signal, or -2 while
  // it still runs.
  int wait_for_exit(double seconds) {
    wait_until([this] { return reap(); }, seconds);
    collect();
    return exit_status_;
  }

  void signal(int number) const { kill(pid_, number); }

  Capture out, err;

private:
  bool reap() {
    int status = 0;
    if (!running() || waitpid(pid_, &status, WNOHANG) != pid_) return !running();
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
  }

  void collect() {
    for (auto [file, capture] : {std::pair{&out_file_, &out}, std::pair{&err_file_, &err}}) {
      const std::string text = read_file(file->path);
      if (text.size() > capture->text.size()) {
        capture->seen.resize(text.size(), Clock::now());
        capture->text = text;
      }
    }
  }

  TempFile out_file_, err_file_;
  pid_t pid_ = -1;
  int exit_status_ = -2;
};

// These tests need the guest's emulated USB device controller; anywhere else
// they fail, rather than touch the machine's own devices.
void expect_inside_the_vm() {
  if (access("/sys/class/udc/dummy_udc.0", F_OK) != 0) {
    GTEST_FAIL() << "no emulated USB device controller here: run this through tools/vm/run-vm.sh";
  }
}

std::vector<std::string> gadget(std::vector<std::string> options, const std::vector<std::string> &command) {
  options.insert(options.begin(), GADGET);
  options.push_back("--");
  options.insert(options.end(), command.begin(), command.end());
  return options;
}

std::string gadget_verdict(const std::string &reports, const std::string &ending) {
  return "korvane_gadget: " + reports + " [" + ending + "]\n";
}

std::string environment(const char *name) {
  const char *value = std::getenv(name);
  return value != nullptr ? value : "";
}

// ---------------------------------------------------------------------------
// The Linux updater over the kernel's usbhid and hidraw.

const std::string UPDATER = KORVANE_UPDATER;
const std::string UPDATER_STRETCHED = KORVANE_UPDATER_STRETCHED;
constexpr int TIMEOUT_FACTOR = 8;
const std::string BUILT_IN_HEX = KORVANE_BUILT_IN_HEX;

class KernelHidStack : public testing::Test {
protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(expect_inside_the_vm()); }

  // How the updater's time runs. As built: its pauses and write time-outs
  // on the real clock, only the 600-second hold shortened (to 0.6 s), so
  // that its exit status can be seen. Stretched: its write time-outs
  // TIMEOUT_FACTOR times as long (korvane_updater_stretched), for the cases
  // that test no time-out, or none before a write that must complete: under
  // software emulation, the more so beside other work, the guest can take
  // longer than a quarter second over a write the device takes at once.
  // Stretched and quick: its pauses a thousandth as long too, for a whole
  // update, which the pauses would keep a minute; the simulated bootloaders'
  // tests time them where time is real, and the page's here.
  enum class Timing { as_built, stretched, stretched_quick };

  // The updater run with that timing; every sleep it asks for is logged.
  std::vector<std::string> updater(Timing timing = Timing::as_built) const {
    return {"env",
            std::string("LD_PRELOAD=") + KORVANE_QUICK_SLEEP,
            timing == Timing::stretched_quick ? "KORVANE_SLEEP_DIVISOR=1000" : "KORVANE_SLEEP_SHORTEN_FROM_MS=1000",
            "KORVANE_SLEEP_LOG=" + sleeps.path,
            "KORVANE_SLEEP_STAMPS=" + stamps.path,
            "KORVANE_ALLOW_PLACEHOLDER=1",
            "KORVANE_TEST_TIMEOUT_FACTOR=" + std::to_string(TIMEOUT_FACTOR),
            timing == Timing::as_built ? UPDATER : UPDATER_STRETCHED};
  }

  // The pauses asked for before that many reports, then the hold.
  static std::vector<std::string> with_hold(std::size_t reports) {
    std::vector<std::string> asked(reports, "250");
    asked.push_back("600000");
    return asked;
  }

  TempFile sleeps, stamps, trace;
};

TEST_F(KernelHidStack, WholeUpdateProgramsTheImage) {
  const std::vector<std::string> blocks = expected_trace_of_hex(BUILT_IN_HEX);
  Background run(gadget({"--expect-hex", BUILT_IN_HEX, "--trace", trace.path}, updater(Timing::stretched_quick)));
  ASSERT_EQ(run.wait_for_exit(300), 0) << run.out.text << run.err.text;

  EXPECT_EQ(run.out.text, success_output(static_cast<int>(blocks.size())));
  EXPECT_EQ(run.err.text,
            gadget_verdict(std::to_string(blocks.size()) + " reports, memory matches image (" + BUILT_IN_HEX + ")",
                           "command exited with 0"));
  EXPECT_EQ(traced_blocks(trace.path), blocks);
  EXPECT_EQ(lines_of(read_file(sleeps.path)), with_hold(blocks.size()));
}

// A device that stops taking reports: the updater's own time-out ends the
// write, 3 s for the first report, long before the kernel's 5-second USB
// time-out would. At a later report the write time-outs are stretched, as
// the reports ahead of it must not time out; the quarter second itself is
// tested against the simulated bootloaders, where time is real.
TEST_F(KernelHidStack, AStalledDeviceTimesOutAtTheFirstReportAndLater) {
  struct Case {
    std::string stall_at;
    int dots;
    Timing timing;
    double timeout_ms;
  };
  for (const Case &c : {Case{"1", 1, Timing::as_built, 3000}, Case{"3", 3, Timing::stretched, 250 * TIMEOUT_FACTOR}}) {
    SCOPED_TRACE("stall at report " + c.stall_at);
    std::ofstream(sleeps.path, std::ios::trunc);
    std::ofstream(stamps.path, std::ios::trunc);
    Background run(gadget({"--stall-at", c.stall_at}, updater(c.timing)));
    ASSERT_EQ(run.wait_for_exit(60), 1) << run.out.text << run.err.text;

    EXPECT_EQ(run.out.text, output_through_dots(c.dots) + "Timed out writing to device.\n");
    EXPECT_EQ(run.err.text,
              WRITE_FAILURE_MESSAGE + gadget_verdict(std::to_string(c.dots - 1) + " reports, every report well-formed",
                                                     "command exited with 1"));
    EXPECT_EQ(lines_of(read_file(sleeps.path)), with_hold(static_cast<std::size_t>(c.dots)));
    // From the pause before the stalled report to the hold after the
    // time-out: the pause, the wait and two messages. Both times are the
    // updater's own, the first taken before the pause, so a correct updater
    // never shows less than the pause and the whole wait, however loaded the
    // machine.
    const std::vector<double> times = sleep_times(stamps.path);
    ASSERT_EQ(times.size(), static_cast<std::size_t>(c.dots) + 1);
    const double waited = times.back() - times[times.size() - 2];
    EXPECT_GE(waited, 250 + c.timeout_ms);
    EXPECT_LT(waited, 250 + c.timeout_ms + 1500);
  }
}

TEST_F(KernelHidStack, UnpluggingTheDeviceMidUpdateNamesTheSystemErrorAndFailsAfterTheHold) {
  Background run(gadget({"--unplug-after", "20"}, updater(Timing::stretched)));
  ASSERT_EQ(run.wait_for_exit(120), 1) << run.out.text << run.err.text;

  // Report 21 finds the device gone.
  EXPECT_EQ(run.out.text, output_through_dots(21) + "err 19: No such device\n");
  EXPECT_EQ(run.err.text, WRITE_FAILURE_MESSAGE + gadget_verdict("20 reports, every report well-formed",
                                                                 "unplugged; command exited with 1"));
  EXPECT_EQ(lines_of(read_file(sleeps.path)), with_hold(21));
}

// The node the gadget got, as standard error names it first.
std::string first_word(const std::string &text) { return text.substr(0, text.find(' ')); }

// A board in a bootloader of its own with the bootloader's IDs and another
// output report: the updater must not write a byte to it (any byte would
// show as a report, whole or cut short, in the verdict), says why it is not
// a bootloader, and ends as without a device.
TEST_F(KernelHidStack, ABoardWithTheIDsAndAnotherReportSizeGetsNothing) {
  for (const char *report_size : {"64", "256"}) {
    SCOPED_TRACE(std::string("report size ") + report_size);
    std::ofstream(sleeps.path, std::ios::trunc);
    Background run(gadget({"--report-size", report_size}, updater()));
    ASSERT_EQ(run.wait_for_exit(60), 1) << run.out.text << run.err.text;

    EXPECT_EQ(run.out.text, BANNER);
    EXPECT_EQ(run.err.text, first_word(run.err.text) +
                                " has the bootloader's USB IDs but is not a Korvane bootloader: its reports hold " +
                                report_size + " bytes, not 1,088.\n\n" + NO_DEVICE_MESSAGE + "\n" +
                                gadget_verdict("0 reports, every report well-formed", "command exited with 1"));
    EXPECT_EQ(lines_of(read_file(sleeps.path)), std::vector<std::string>{"600000"});
  }
}

// The bootloader's node open to root alone, the updater run by an ordinary
// user: the kernel's own refusal, named with what to do, and no report.
TEST_F(KernelHidStack, ANodeThisUserMayNotOpenIsNamedWithTheFix) {
  std::vector<std::string> command{"sh",
                                   "-c",
                                   "chmod 600 /dev/hidraw* && exec \"$@\"",
                                   "sh",
                                   "setpriv",
                                   "--reuid=65534",
                                   "--regid=65534",
                                   "--clear-groups"};
  for (const std::string &word : updater())
    command.push_back(word);
  Background run(gadget({}, command));
  ASSERT_EQ(run.wait_for_exit(60), 1) << run.out.text << run.err.text;

  EXPECT_EQ(run.out.text, BANNER);
  EXPECT_EQ(run.err.text, permission_explanation(first_word(run.err.text), "nobody") + NO_DEVICE_MESSAGE + "\n" +
                              gadget_verdict("0 reports, every report well-formed", "command exited with 1"));
}

// ---------------------------------------------------------------------------
// The browser page in Chromium, over the kernel's usbhid and hidraw: Debian's
// Chromium, headless, driven by playwright-core, the page served from the
// guest's localhost. A policy of the machine's administrator grants the page
// the bootloader, so the page finds it without the chooser, whose choice
// nothing here could make. One browser, started once, meets each case's
// gadget as it is plugged in, through udev (started here) as on a desktop;
// it runs as an ordinary user, so that the node's mode decides what it may
// do with the device.

class ChromiumWebHid : public testing::Test {
protected:
  static constexpr const char *PORT = "8932";
  // The write time-outs of the cases that do not test them: 5 s for a
  // report after the first.
  static constexpr const char *TIMEOUT_FACTOR = "20";

  // A JSON string of text, which holds no control characters here.
  static std::string json(const std::string &text) {
    std::string quoted = "\"";
    for (const char c : text)
      quoted += c == '"' || c == '\\' ? std::string{'\\', c} : std::string{c};
    return quoted + "\"";
  }

  static void SetUpTestSuite() {
    if (access("/sys/class/udc/dummy_udc.0", F_OK) != 0) return;
    // The guest's loopback starts down, and nothing tells programs of new
    // devices until udev runs.
    const std::string policies = "/etc/chromium/policies/managed";
    for (const std::vector<std::string> &command :
         std::vector<std::vector<std::string>>{{"ip", "link", "set", "lo", "up"},
                                               {"/lib/systemd/systemd-udevd", "--daemon"},
                                               {"mkdir", "-p", policies}}) {
      const ChildResult run = run_command(command);
      if (run.exit_status != 0) {
        failure = command[0] + " failed: " + run.err;
        return;
      }
    }
    std::ofstream(policies + "/korvane-test.json")
        << R"({"WebHidAllowDevicesForUrls":[{"devices":[{"vendor_id":5824,"product_id":1144}],)"
        << R"("urls":["http://localhost:)" << PORT << R"("]}]})";

    // The cases that write least first, the whole update last: under
    // emulation the browser's first minute, while it finishes starting, is
    // when a write is likeliest to be slow. The cases that do not test the
    // time-outs run the test build of the page, whose time-outs its address
    // stretches (tests/web/CMakeLists.txt): under software emulation, the
    // more so beside other work, a write the device takes at once can take
    // the browser longer than 250 ms. The stalled device meets the page that
    // ships.
    const std::string stretched = ",\"page\":" + json(environment("KORVANE_STRETCHED_PAGE_DIR")) +
                                  ",\"query\":\"allow-placeholder=1&timeout-factor=" + TIMEOUT_FACTOR + "\"";
    const std::string cases = "[{\"name\":\"board\",\"gadget\":[\"--report-size\",\"64\"],\"scriptClick\":true}"
                              ",{\"name\":\"closed\",\"gadget\":[],\"nodeMode\":\"600\"}"
                              ",{\"name\":\"read-only\",\"gadget\":[],\"nodeMode\":\"644\"}"
                              ",{\"name\":\"stalled\",\"gadget\":[\"--stall-at\",\"2\"]}"
                              ",{\"name\":\"unplugged\",\"gadget\":[\"--unplug-after\",\"3\"]" +
                              stretched +
                              "}"
                              ",{\"name\":\"whole\",\"gadget\":[\"--expect-hex\"," +
                              json(hex) + ",\"--trace\"," + json(trace.path) +
                              "],\"screenshot\":" + json(environment("KORVANE_VM_WORK") + "/page-finished-update.png") +
                              stretched + "}]";
    const ChildResult run = run_command(page_driver({"--port", PORT, "--query", "allow-placeholder=1", "--gadget",
                                                     GADGET, "--as-user", "65534", "--cases", cases, "--times"}));
    if (run.exit_status != 0) failure = "the page's driver failed:\n" + run.out + run.err;
    pages = page_views(run.out);
    std::cout << run.err; // when each step ended
  }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(expect_inside_the_vm());
    ASSERT_FALSE(hex.empty()) << "KORVANE_PAGE_HEX names the image the page's build embeds";
    ASSERT_EQ(failure, "");
  }

  // The case's view, which ran to an outcome with nothing amiss on the page.
  static const PageView &page(const std::string &name) {
    const PageView &view = pages[name];
    EXPECT_EQ(view.problems, std::vector<std::string>{});
    return view;
  }

  static std::string verdict(const std::string &reports, const std::string &ending = "command exited with 0") {
    return gadget_verdict(reports, ending).substr(0, gadget_verdict(reports, ending).size() - 1);
  }

  static const std::string hex;
  static TempFile trace;
  static std::map<std::string, PageView> pages;
  static std::string failure;
};

const std::string ChromiumWebHid::hex = environment("KORVANE_PAGE_HEX");
TempFile ChromiumWebHid::trace;
std::map<std::string, PageView> ChromiumWebHid::pages;
std::string ChromiumWebHid::failure;

TEST_F(ChromiumWebHid, AWholeUpdateFromThePageProgramsTheImage) {
  const std::vector<std::string> blocks = expected_trace_of_hex(hex);
  const PageView &whole = page("whole");
  EXPECT_EQ(whole.gadget, verdict(std::to_string(blocks.size()) + " reports, memory matches image (" + hex + ")"));
  EXPECT_EQ(traced_blocks(trace.path), blocks);
  // The console's output, without the hold the page does not need.
  EXPECT_EQ(whole.transcript, success_output(static_cast<int>(blocks.size())));
  EXPECT_EQ(whole.note, "The update succeeded.");
  EXPECT_EQ(whole.progress, std::to_string(blocks.size()) + "/" + std::to_string(blocks.size()));
  EXPECT_TRUE(std::regex_match(whole.time_left, std::regex("about [1-9][0-9]? s left"))) << whole.time_left;
  // The pause before each report, as the device saw it: the page starts a
  // report's pause once the write before it is done, so only the moment the
  // device's reader wakes (under emulation) can shorten a gap, and it cannot
  // shorten them all.
  std::vector<double> arrived;
  for (const std::string &line : lines_of(read_file(trace.path)))
    arrived.push_back(std::stod(line.substr(line.find(' ') + 1)));
  for (std::size_t i = 1; i < arrived.size(); ++i)
    EXPECT_GE(arrived[i] - arrived[i - 1], 200) << "before report " << i + 1;
  ASSERT_FALSE(arrived.empty());
  EXPECT_GE(arrived.back() - arrived.front(), 250.0 * static_cast<double>(arrived.size() - 1) - 50);
}

// Report 2 never taken: its write times out after the quarter second, not
// the first report's 3 s, and the page closes the device rather than leave
// a late write to land.
TEST_F(ChromiumWebHid, AStalledDeviceTimesOut) {
  PageView stalled = page("stalled");
  EXPECT_EQ(stalled.gadget, verdict("1 reports, every report well-formed"));
  EXPECT_EQ(stalled.transcript, output_through_dots(2) + "Timed out writing to device.\n" + WRITE_FAILURE_MESSAGE);
  EXPECT_EQ(stalled.note, "The update failed: see below.");
  const int waited = std::stoi(stalled.seen["last-write-ms"]);
  EXPECT_GE(waited, 250);
  EXPECT_LT(waited, 1500);
}

// The browser's word that the device is gone names the failure, whether
// it came before the write's own failure or just after.
TEST_F(ChromiumWebHid, UnpluggingTheDeviceMidUpdateFailsTheWrite) {
  const PageView &unplugged = page("unplugged");
  EXPECT_EQ(unplugged.gadget, verdict("3 reports, every report well-formed", "unplugged; command exited with 0"));
  EXPECT_EQ(unplugged.transcript,
            output_through_dots(4) + "err 8: NotFoundError: The device was disconnected.\n" + WRITE_FAILURE_MESSAGE);
  EXPECT_EQ(unplugged.progress, "3/" + std::to_string(expected_trace_of_hex(hex).size()));
}

// The board is granted as the bootloader is; the press comes from a script,
// as headless Chromium never closes the chooser the page then opens.
TEST_F(ChromiumWebHid, ABoardWithTheIDsAndAnotherReportSizeGetsNothing) {
  const PageView &board = page("board");
  EXPECT_EQ(board.gadget, verdict("0 reports, every report well-formed"));
  EXPECT_EQ(board.transcript,
            page_without_device("\"Korvane bootloader\" (16C0:0478) has the bootloader's USB IDs but "
                                "is not a Korvane bootloader: its reports hold 64 bytes, not 1,088.\n\n"));
}

// Chromium opens a node that its user may only read for reading, and then
// every write fails: the first one's failure brings the udev rule's advice.
TEST_F(ChromiumWebHid, ANodeTheBrowserMayOnlyReadGetsTheUdevRulesAdvice) {
  const PageView &read_only = page("read-only");
  EXPECT_EQ(read_only.gadget, verdict("0 reports, every report well-formed"));
  EXPECT_EQ(read_only.transcript, output_through_dots(1) + "err 0: NotAllowedError: Failed to write the report.\n" +
                                      page_udev_advice(std::string("http://localhost:") + PORT + "/") +
                                      WRITE_FAILURE_MESSAGE);
}

// A node the browser's user may not open at all: named with the browser's
// reason and the udev rule's advice, and the run ends as without a device.
TEST_F(ChromiumWebHid, ANodeTheBrowserMayNotOpenGetsTheUdevRulesAdvice) {
  const PageView &closed = page("closed");
  EXPECT_EQ(closed.gadget, verdict("0 reports, every report well-formed"));
  EXPECT_EQ(closed.transcript,
            page_without_device("\"Korvane bootloader\" (16C0:0478) is a Korvane bootloader, but the "
                                "browser cannot open it: NotAllowedError: Failed to open the device.\n" +
                                page_udev_advice(std::string("http://localhost:") + PORT + "/") + "\n"));
}

// ---------------------------------------------------------------------------
// The Windows exe under Wine, through Wine's own HID stack (hidclass, winebus
// on hidraw): no stand-in libraries.

// Every line break as the Windows C runtime writes it in text mode.
const std::string WINDOWS_START =
    "Korvane_Updater with firmware version 9.32\r\n\r\nKorvane device detected\r\nWriting firmware";
const std::string WINDOWS_SUCCESS =
    "\r\nKorvane firmware version 9.32 updated succesfully\r\n\r\n"
    "Please close this window and disconnect USB Micro cable to restart the Korvane\r\n";
const std::string WINDOWS_WRITE_FAILURE = "error writing to Korvane\r\n\r\n";

class WineHidStack : public testing::Test {
protected:
  // winebus takes hidraw devices with hidraw on (the suite's prefix has it
  // off) and, before Wine 10, with its SDL bus off. That is set in a copy of
  // the suite's prefix: in the suite's own, the other Windows tests, which
  // run beside these, would see the bootloader gadgets that other tests plug
  // in. The copy is an overlay over the suite's prefix (a copy of its 600 MB
  // took the emulated guest most of a minute), thrown away with the guest.
  static void SetUpTestSuite() {
    if (access("/sys/class/udc/dummy_udc.0", F_OK) != 0) return;
    ASSERT_EQ(access((suite_prefix + "/system.reg").c_str(), F_OK), 0) << "no prepared prefix at " << suite_prefix;
    const ChildResult mounted =
        run_command({"sh", "-c",
                     "umount \"$2\" 2>/dev/null; rm -rf /run/korvane-prefix; mkdir -p /run/korvane-prefix/upper "
                     "/run/korvane-prefix/work \"$2\" && "
                     "mount -t overlay overlay -o "
                     "\"lowerdir=$1,upperdir=/run/korvane-prefix/upper,workdir=/run/korvane-prefix/work\" "
                     "\"$2\"",
                     "overlay", suite_prefix, prefix});
    ASSERT_EQ(mounted.exit_status, 0) << mounted.err;
    std::ofstream(prefix + "/system.reg", std::ios::app)
        << "\n[System\\\\CurrentControlSet\\\\Services\\\\winebus]\n\"Enable SDL\"=dword:00000000\n"
        << "\"DisableHidraw\"=dword:00000000\n";
  }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(expect_inside_the_vm());
    ASSERT_FALSE(exe.empty() || stretched_exe.empty() || suite_prefix.empty() || hex.empty())
        << "KORVANE_WINDOWS_EXE, KORVANE_WINDOWS_STRETCHED_EXE, KORVANE_WINDOWS_HEX and KORVANE_WINE_PREFIX name the "
           "exe, its stretched build, the image they embed and a prepared Wine prefix";
    // Without udev, winebus sees only the devices present when the Wine
    // server starts: each run gets a new one, after the gadget is plugged.
    setenv("WINEPREFIX", prefix.c_str(), 1);
    run_command({"wineserver", "-k"});
  }

  // The exe under Wine, with the gadget plugged in first; stretched, with its
  // write time-outs TIMEOUT_FACTOR times as long, as KernelHidStack's, and
  // its pauses and hold a thousandth as long.
  std::unique_ptr<Background> start(const std::vector<std::string> &gadget_options, bool stretched = false) {
    setenv("KORVANE_ALLOW_PLACEHOLDER", "1", 1);
    setenv("KORVANE_TEST_TIMEOUT_FACTOR", std::to_string(TIMEOUT_FACTOR).c_str(), 1);
    return std::make_unique<Background>(
        gadget(gadget_options, {KORVANE_WINE_RUN, prefix, stretched ? stretched_exe : exe}));
  }

  // The exe holds its window open after the run: it is still there a moment
  // later. Ending the gadget ends the exe.
  static void expect_holding_then_end(Background &run) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_TRUE(run.running());
    run.signal(SIGTERM);
    EXPECT_EQ(run.wait_for_exit(30), 128 + SIGTERM);
  }

  static const std::string exe, stretched_exe, suite_prefix, prefix, hex;
};

const std::string WineHidStack::exe = environment("KORVANE_WINDOWS_EXE");
const std::string WineHidStack::stretched_exe = environment("KORVANE_WINDOWS_STRETCHED_EXE");
const std::string WineHidStack::suite_prefix = environment("KORVANE_WINE_PREFIX");
const std::string WineHidStack::prefix = suite_prefix + "-hidraw";
const std::string WineHidStack::hex = environment("KORVANE_WINDOWS_HEX");

// With its pauses and hold a thousandth as long (korvane_updater_stretched_quick),
// the exe runs to its end: exit status 0.
TEST_F(WineHidStack, CompleteUpdateProgramsTheImage) {
  const std::vector<std::string> blocks = expected_trace_of_hex(hex);
  TempFile trace;
  auto run = start({"--expect-hex", hex, "--trace", trace.path}, true);
  ASSERT_EQ(run->wait_for_exit(300), 0) << run->out.text << run->err.text;

  EXPECT_EQ(run->out.text, WINDOWS_START + std::string(blocks.size(), '.') + WINDOWS_SUCCESS);
  EXPECT_EQ(run->err.text,
            gadget_verdict(std::to_string(blocks.size()) + " reports, memory matches image (" + hex + ")",
                           "command exited with 0"));
  EXPECT_EQ(traced_blocks(trace.path), blocks);
}

// Wine's HID class driver reads the report's length from the board's own
// descriptor, as Windows does: nothing is written to it.
TEST_F(WineHidStack, ABoardWithTheIDsAndAnotherReportSizeGetsNothing) {
  std::string no_device = NO_DEVICE_MESSAGE + "\n";
  for (std::size_t at = 0; (at = no_device.find('\n', at)) != std::string::npos; at += 2)
    no_device.replace(at, 1, "\r\n");
  for (const char *report_size : {"64", "256"}) {
    SCOPED_TRACE(std::string("report size ") + report_size);
    run_command({"wineserver", "-k"});
    auto run = start({"--report-size", report_size});
    ASSERT_TRUE(run->wait_until([&] { return run->err.text.size() >= no_device.size(); }, 120))
        << run->out.text << run->err.text;

    EXPECT_EQ(run->out.text, "Korvane_Updater with firmware version 9.32\r\n\r\n");
    expect_holding_then_end(*run);
    EXPECT_EQ(run->err.text,
              no_device + gadget_verdict("0 reports, every report well-formed", "command killed by signal 15"));
  }
}

// Windows would time the stalled write out after 3 s. Wine's HID class
// driver hands the write to winebus and waits for it, so WriteFile itself
// blocks until the kernel's 5-second USB time-out fails the hidraw write; the
// exe then reports the failed write with the system's error text. The
// updater's own time-out is covered against pipes that Wine does complete
// asynchronously.
TEST_F(WineHidStack, AStalledDeviceFailsTheWriteWhenTheKernelGivesUp) {
  auto run = start({"--stall-at", "1"});
  ASSERT_TRUE(run->wait_until([&] { return ends_with(run->err.text, WINDOWS_WRITE_FAILURE); }, 120))
      << run->out.text << run->err.text;

  // The system's text ends with a line break of its own, which text mode
  // writes as \r\r\n, before the one the updater adds.
  EXPECT_EQ(run->out.text, WINDOWS_START + ".err 31: General failure.\r\r\n\r\n");
  const std::size_t dot = WINDOWS_START.size();
  EXPECT_GE(run->out.ms_between(dot, dot + 1), 250 + 4500);
  expect_holding_then_end(*run);
  EXPECT_EQ(run->err.text, WINDOWS_WRITE_FAILURE +
                               gadget_verdict("0 reports, every report well-formed", "command killed by signal 15"));
}

} // namespace
