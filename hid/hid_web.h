// What the page's device search and report writer share.
#pragma once

// On Linux, where the browser can use the bootloader only with the udev
// rule's help: where to get the rule beside the page and how to install it,
// on standard error. Nothing elsewhere.
void web_advise_udev_rule();
