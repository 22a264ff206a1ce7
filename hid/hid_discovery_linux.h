// Finding an HID interface on Linux, through the kernel's hidraw class in
// sysfs and the hidraw device nodes.
#pragma once

#include <cstdint>

#include "common/types.h"

// Where the updater itself looks.
constexpr const char *HIDRAW_CLASS_DIR = "/sys/class/hidraw";
constexpr const char *HIDRAW_NODE_DIR = "/dev";
// Where the udev rule is when it is installed: by hand, or by the Debian
// package (/lib is /usr/lib on merged systems, a folder of its own on
// others).
constexpr const char *UDEV_RULE_PATHS[] = {"/etc/udev/rules.d/70-korvane-bootloader.rules",
                                           "/usr/lib/udev/rules.d/70-korvane-bootloader.rules",
                                           "/lib/udev/rules.d/70-korvane-bootloader.rules", nullptr};
// The group the udev rule gives the node to.
constexpr const char *UDEV_RULE_GROUP = "plugdev";

// The first interface, in ascending hidraw number, whose HID identity in
// class_dir/hidrawN/device/uevent has the given vendor and product ID and
// whose report descriptor, class_dir/hidrawN/device/report_descriptor,
// declares an output report of output_report_length bytes as Windows counts
// them (see hid_output_report_length), opened read-write and close-on-exec
// as node_dir/hidrawN; NO_DEVICE when none. Only matching nodes are opened;
// interfaces whose identity or descriptor cannot be read or whose node cannot
// be opened are passed over. Prints nothing.
device_handle hid_find_device_in(const char *class_dir, const char *node_dir, std::int32_t vendor_id,
                                 std::int32_t product_id, std::int32_t output_report_length);

// hid_explain_not_found over the given folders: for each interface with the
// IDs, in ascending hidraw number, a paragraph on standard error when its
// report descriptor cannot be read or understood, when its output report
// has another length, or when its node, opened once more, cannot be opened
// (with the system's reason, and for a refused permission what to do,
// depending on whether the udev rule is at one of rule_paths, a list that
// ends with nullptr, and whether the system has UDEV_RULE_GROUP). Nodes
// that open are closed at once; nothing is written.
void hid_explain_not_found_in(const char *class_dir, const char *node_dir, const char *const *rule_paths,
                              std::int32_t vendor_id, std::int32_t product_id, std::int32_t output_report_length);
