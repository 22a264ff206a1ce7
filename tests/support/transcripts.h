// What the updater prints, word for word, for checking whole runs.
#pragma once

#include <string>

inline const std::string BANNER = "Korvane_Updater with firmware version 9.32\n\n";

inline const std::string NO_DEVICE_MESSAGE =
    "No Korvane device found!\nPlease connect Korvane using USB Micro cable\n\n"
    "Only in case of erased firmware, please insert a pin into the backup\n"
    "firmware update switch on the bottom side of the Brenlow device\n\n"
    "Please close this window and try again\n";

// Linux: what standard error says ahead of the no-device text when the
// bootloader's node cannot be opened for want of permission, by the user
// of that name; with the path of the udev rule where it is installed; on a
// system without the plugdev group, sudo alone for SSH and boards without a
// desktop.
inline std::string permission_explanation(const std::string &node, const std::string &user,
                                          const std::string &installed_rule = "", bool plugdev = true) {
  const std::string group = "    sudo usermod -aG plugdev " + user + "\nOr run the updater with sudo.\n\n";
  const std::string cannot_open = node + " is a Korvane bootloader, but it cannot be opened: Permission denied.\n";
  if (!installed_rule.empty()) {
    return cannot_open + "The udev rule " + installed_rule +
           " is installed:\n"
           "it lets the user at this computer's own desktop open it (reconnect the device\n"
           "if it was connected before the rule came). Over SSH or on a board without a\n" +
           (plugdev ? "desktop, join the plugdev group it gives the device to, then log in again:\n" + group
                    : "desktop, run the updater with sudo.\n\n");
  }
  return cannot_open +
         "The udev rule 70-korvane-bootloader.rules, from the updater's tarball, lets\n"
         "the user at this computer's own desktop open it. Install it from the folder\n"
         "it is in, then reconnect the device:\n"
         "    sudo install -m 644 70-korvane-bootloader.rules /etc/udev/rules.d/\n"
         "    sudo udevadm control --reload && sudo udevadm trigger --subsystem-match=hidraw\n" +
         (plugdev ? "Over SSH or on a board without a desktop, the rule gives the device to the\n"
                    "plugdev group: install it, join the group, then log in again:\n" +
                        group
                  : "Over SSH or on a board without a desktop, run the updater with sudo.\n\n");
}

// Standard output up to and including the dots of the given number of blocks.
inline std::string output_through_dots(int dots) {
  return BANNER + "Korvane device detected\nWriting firmware" + std::string(static_cast<std::size_t>(dots), '.');
}

// Standard output of a successful update of the given number of blocks.
inline std::string success_output(int dots) {
  return output_through_dots(dots) + "\nKorvane firmware version 9.32 updated succesfully\n\n"
                                     "Please close this window and disconnect USB Micro cable to restart the Korvane\n";
}

inline const std::string WRITE_FAILURE_MESSAGE = "error writing to Korvane\n\n";

// Standard error of a placeholder build that has found a device but was not
// asked to write the placeholder (KORVANE_ALLOW_PLACEHOLDER=1).
inline const std::string PLACEHOLDER_REFUSAL = "This build of the updater carries a placeholder image, not the Korvane "
                                               "firmware 9.32, and has written nothing to the device.\n\n";

// The browser page: what its run says ahead of the no-device text, each
// paragraph one line, which the page wraps to its width.
inline const std::string PAGE_WITHOUT_WEBHID =
    "This browser cannot reach USB HID devices: it has no WebHID. Open this page in Chrome, Edge "
    "or Opera (version 97 or later) on Windows, macOS, Linux or ChromeOS.\n\n";

inline std::string page_not_secure(const std::string &origin) {
  return "The browser lets only pages opened over HTTPS, or from this computer as localhost, use USB "
         "devices, and this one comes from " +
         origin + ". Open it at its https:// address.\n\n";
}

inline const std::string PAGE_NONE_CHOSEN =
    "No device was chosen. The browser lists the Korvane only while its bootloader runs: connect "
    "it as below, then press Update again and choose it.\n\n";

// On Linux, where to get the udev rule beside the page and how to install it.
inline std::string page_udev_advice(const std::string &page_address) {
  return "On Linux, the udev rule 70-korvane-bootloader.rules lets the user at this computer's desktop use it. "
         "Save the rule from " +
         page_address +
         "70-korvane-bootloader.rules, install it from the folder it is in, reconnect the device and press Update "
         "again:\n"
         "    sudo install -m 644 70-korvane-bootloader.rules /etc/udev/rules.d/\n"
         "    sudo udevadm control --reload && sudo udevadm trigger --subsystem-match=hidraw\n";
}
