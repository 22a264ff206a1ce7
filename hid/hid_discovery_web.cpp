// Finding and releasing the bootloader in the browser page, through WebHID.
//
// The page may use only the devices the browser grants it: those it already
// grants (an earlier choice, or a policy of the machine's administrator), and
// the one the user picks in the browser's device chooser. The chooser is
// opened only when no granted device fits, and only for a run started by a
// click (Module.clicked): the browser shows it only within a few seconds of
// one. Every opened device is kept in Module.hidDevices under the number that
// serves as its handle; Module.hidRelease, which the page calls when the run
// has ended, closes what the run left open, as a system does at the end of a
// process, and drops the run's listener.
//
// The search writes nothing to any device. What it saw on the way (no
// WebHID, a board with other reports, a device the browser cannot open, no
// choice in the chooser) is kept in Module.hidFindings for
// hid_explain_not_found, which must not open the chooser a second time.
#include <cstdio>
#include <emscripten.h>

#include "console/console.h"
#include "hid/hid_device.h"
#include "hid/hid_web.h"

namespace {

// What the search saw, in the order it saw it.
enum finding_kind {
  FINDING_NOT_SECURE = 1,      // the page's origin is not HTTPS or localhost
  FINDING_NO_WEBHID = 2,       // the browser has no WebHID
  FINDING_OTHER_REPORTS = 3,   // a device with the IDs and other output reports
  FINDING_CANNOT_OPEN = 4,     // a device that fits but does not open
  FINDING_NONE_CHOSEN = 5,     // the chooser closed without a choice
  FINDING_CHOOSER_FAILED = 6,  // the chooser could not be shown
  FINDING_SEARCH_FAILED = 7,   // the browser's device calls failed
  FINDING_CLICK_EXPIRED = 8,   // the click was too long ago for a chooser
  FINDING_NOT_ALLOWED = 9,     // a permissions policy keeps WebHID from the page
  FINDING_CHOOSER_BLOCKED = 10 // no chooser shown: the browser's own policy
};

constexpr int TEXT_SIZE = 512;

} // namespace

// Looks through the granted devices, then the chooser's choice, for the first
// whose output report is output_report_length bytes with the report ID byte
// (one report, no report ID of its own); opens it and returns its number, or
// 0. Devices that only share the IDs are never opened.
// clang-format off
EM_ASYNC_JS(int, web_find_device, (int vendor_id, int product_id, int output_report_length), {
  const findings = (Module.hidFindings = []);
  Module.hidDevices = Module.hidDevices || [];
  Module.hidGone = Module.hidGone || new Set();
  if (!window.isSecureContext) {
    findings.push({ kind: 1, name: "", detail: location.origin });
    return 0;
  }
  if (!navigator.hid) {
    findings.push({ kind: 2, name: "", detail: "" });
    return 0;
  }
  const policy = document.permissionsPolicy || document.featurePolicy;
  if (policy && !policy.allowsFeature("hid")) {
    findings.push({ kind: 9, name: "", detail: "" });
    return 0;
  }
  const hex = (id) => id.toString(16).toUpperCase().padStart(4, "0");
  /* An error as a reason within a sentence: without its own full stop. */
  const reason = (error) => String(error).endsWith(".") ? String(error).slice(0, -1) : String(error);
  const name = (device) => (device.productName ? '"' + device.productName + '"' : "A device") +
                           " (" + hex(device.vendorId) + ":" + hex(device.productId) + ")";
  /* Every output report of the device's collections, nested ones included. */
  const outputReports = (device) => {
    const reports = [];
    const walk = (collections) => collections.forEach((collection) => {
      reports.push(...(collection.outputReports || []));
      walk(collection.children || []);
    });
    walk(device.collections || []);
    return reports;
  };
  const reportBytes = (report) =>
    Math.ceil(report.items.reduce((bits, item) => bits + item.reportSize * item.reportCount, 0) / 8);
  const fits = (device) => {
    const reports = outputReports(device);
    return reports.length == 1 && reports[0].reportId == 0 && 1 + reportBytes(reports[0]) == output_report_length;
  };
  /* A device that only shares the IDs, named with its reports' sizes. */
  const refuse = (device) => {
    const reports = outputReports(device);
    const numbered = reports.length == 0 || reports.some((report) => report.reportId != 0);
    const sizes = numbered ? [] : reports.map((report) => reportBytes(report).toLocaleString("en-US"));
    const listed = sizes.length > 1 ? sizes.slice(0, -1).join(", ") + " and " + sizes[sizes.length - 1]
                                    : sizes.join("");
    findings.push({ kind: 3, name: name(device), detail: listed });
  };
  const ours = (device) => device.vendorId == vendor_id && device.productId == product_id;
  /* The first device of the list that fits and opens; refused ones noted. */
  const take = async (devices) => {
    for (const device of devices.filter(ours)) {
      if (!fits(device)) {
        refuse(device);
        continue;
      }
      try {
        if (!device.opened) await device.open();
        Module.hidDevices.push(device);
        return Module.hidDevices.length;
      } catch (error) {
        findings.push({ kind: 4, name: name(device), detail: reason(error) });
      }
    }
    return 0;
  };
  const search = async () => {
    /* The devices unplugged from now on: a write to one fails at once. */
    const gone = (event) => Module.hidGone.add(event.device);
    navigator.hid.addEventListener("disconnect", gone);
    Module.hidRelease = async () => {
      navigator.hid.removeEventListener("disconnect", gone);
      for (const device of Module.hidDevices.splice(0)) {
        try {
          if (device && device.opened) await device.close();
        } catch (error) {
        }
      }
    };
    const granted = await navigator.hid.getDevices();
    const found = await take(granted);
    if (found || granted.some((device) => ours(device) && fits(device))) return found;
    /* Without a click to answer it (a run started by a script), only the
       granted devices count. */
    if (!Module.clicked) return 0;
    const expired = () => {
      findings.push({ kind: 8, name: "", detail: "" });
      return 0;
    };
    if (navigator.userActivation && !navigator.userActivation.isActive) return expired();
    let chosen;
    const asked = performance.now();
    try {
      chosen = await navigator.hid.requestDevice({ filters: [{ vendorId: vendor_id, productId: product_id }] });
    } catch (error) {
      if (error.name == "SecurityError") return expired();
      findings.push({ kind: 6, name: "", detail: reason(error) });
      return 0;
    }
    /* No one closes a chooser within 150 ms: one answered that soon was
       never shown, as the browser's policy turned it down. */
    if (chosen.length == 0) {
      findings.push({ kind: performance.now() - asked < 150 ? 10 : 5, name: "", detail: "" });
      return 0;
    }
    return take(chosen);
  };
  /* An error left unanswered here would leave the run waiting for ever. */
  try {
    return await search();
  } catch (error) {
    findings.push({ kind: String(error).includes("permissions policy") ? 9 : 7, name: "", detail: reason(error) });
    return 0;
  }
});
// clang-format on

// clang-format off
EM_JS(int, web_finding_count, (), { return (Module.hidFindings || []).length; });
// clang-format on

// The kind of finding index; its name and detail copied into the buffers.
// clang-format off
EM_JS(int, web_finding, (int index, char *name, char *detail, int size), {
  const copy = (text, to) => {
    const bytes = new TextEncoder().encode(text).subarray(0, size - 1);
    HEAPU8.set(bytes, to);
    HEAPU8[to + bytes.length] = 0;
  };
  const finding = Module.hidFindings[index];
  copy(finding.name, name);
  copy(finding.detail, detail);
  return finding.kind;
});
// clang-format on

// clang-format off
EM_ASYNC_JS(void, web_close_device, (int handle), {
  const device = Module.hidDevices[handle - 1];
  Module.hidDevices[handle - 1] = null;
  if (device && device.opened) {
    try {
      await device.close();
    } catch (error) {
    }
  }
});
// clang-format on

// clang-format off
EM_JS(int, web_on_linux, (), {
  const platform = ((navigator.userAgentData && navigator.userAgentData.platform) || navigator.platform || "");
  const system = (platform + " " + navigator.userAgent).toLowerCase();
  return system.includes("linux") && !system.includes("android") && !system.includes("cros");
});
// clang-format on

// clang-format off
EM_JS(void, web_rule_address, (char *address, int size), {
  const bytes = new TextEncoder().encode(new URL("70-korvane-bootloader.rules", document.baseURI).href);
  HEAPU8.set(bytes.subarray(0, size - 1), address);
  HEAPU8[address + Math.min(bytes.length, size - 1)] = 0;
});
// clang-format on

void web_advise_udev_rule() {
  if (web_on_linux() == 0) return;
  char address[TEXT_SIZE];
  web_rule_address(address, sizeof address);
  log_problem("On Linux, the udev rule 70-korvane-bootloader.rules lets the user at this computer's desktop "
              "use it. Save the rule from %s, install it from the folder it is in, reconnect the device and "
              "press Update again:\n"
              "    sudo install -m 644 70-korvane-bootloader.rules /etc/udev/rules.d/\n"
              "    sudo udevadm control --reload && sudo udevadm trigger --subsystem-match=hidraw\n",
              address);
}

device_handle hid_find_device(std::int32_t vendor_id, std::int32_t product_id, std::int32_t output_report_length) {
  return web_find_device(vendor_id, product_id, output_report_length);
}

void hid_explain_not_found(std::int32_t, std::int32_t, std::int32_t output_report_length) {
  char name[TEXT_SIZE];
  char detail[TEXT_SIZE];
  char expected[16];
  std::snprintf(expected, sizeof expected, "%d,%03d", (output_report_length - 1) / 1000,
                (output_report_length - 1) % 1000);
  for (int index = 0; index < web_finding_count(); ++index) {
    switch (web_finding(index, name, detail, TEXT_SIZE)) {
    case FINDING_NOT_SECURE:
      log_problem("The browser lets only pages opened over HTTPS, or from this computer as localhost, use USB "
                  "devices, and this one comes from %s. Open it at its https:// address.\n\n",
                  detail);
      break;
    case FINDING_NO_WEBHID:
      log_problem("This browser cannot reach USB HID devices: it has no WebHID. Open this page in Chrome, Edge "
                  "or Opera (version 97 or later) on Windows, macOS, Linux or ChromeOS.\n\n");
      break;
    case FINDING_OTHER_REPORTS:
      if (detail[0] != '\0') {
        log_problem("%s has the bootloader's USB IDs but is not a Korvane bootloader: its reports hold %s "
                    "bytes, not %s.\n\n",
                    name, detail, expected);
      } else {
        log_problem("%s has the bootloader's USB IDs but is not a Korvane bootloader: its reports are not "
                    "%s-byte block reports.\n\n",
                    name, expected);
      }
      break;
    case FINDING_CANNOT_OPEN:
      log_problem("%s is a Korvane bootloader, but the browser cannot open it: %s.\n", name, detail);
      web_advise_udev_rule();
      log_problem("\n");
      break;
    case FINDING_NONE_CHOSEN:
      log_problem("No device was chosen. The browser lists the Korvane only while its bootloader runs: connect "
                  "it as below, then press Update again and choose it.\n\n");
      break;
    case FINDING_CHOOSER_FAILED:
      log_problem("The browser could not show its list of devices: %s.\n\n", detail);
      break;
    case FINDING_SEARCH_FAILED:
      log_problem("The browser could not list its USB devices: %s.\n\n", detail);
      break;
    case FINDING_CLICK_EXPIRED:
      log_problem("The browser shows its list of devices only right after a click, and that moment had passed. "
                  "Press Update again.\n\n");
      break;
    case FINDING_NOT_ALLOWED:
      log_problem("WebHID is turned off for this page by a permissions policy (of the server that sends it, or "
                  "of a page that shows it in a frame). Open the page on its own, from a server that allows "
                  "hid.\n\n");
      break;
    case FINDING_CHOOSER_BLOCKED:
      log_problem("The browser answered at once without showing its list of devices: a policy of its "
                  "administrator (DefaultWebHidGuardSetting or WebHidBlockedForUrls) may keep web pages from "
                  "USB devices. Ask them to allow this page.\n\n");
      break;
    default:
      break;
    }
  }
}

void hid_close_device(device_handle device) { web_close_device(device); }
