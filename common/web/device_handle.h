// Device handle in the browser page: the number under which the page keeps
// an opened WebHID device (HIDDevice), from 1.
#pragma once

typedef int device_handle;

// No device held.
constexpr device_handle NO_DEVICE = 0;
