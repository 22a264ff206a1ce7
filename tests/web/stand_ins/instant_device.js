// WebHID with the bootloader granted, taking each report at once: the page's
// own logic and its own cost, with no device's time in it. Nothing here
// checks the reports; the tests through the kernel's HID stack do.
(() => {
  const log = (window.standInLog = { searches: 0, opens: 0, reports: 0 });
  const device = {
    vendorId: 0x16c0,
    productId: 0x0478,
    productName: 'Korvane bootloader',
    collections: [{ outputReports: [{ reportId: 0, items: [{ reportSize: 8, reportCount: 1088 }] }], children: [] }],
    opened: false,
    async open() {
      log.opens++;
      this.opened = true;
    },
    async close() {
      this.opened = false;
    },
    async sendReport() {
      if (!this.opened) throw new DOMException('The device must be opened first.', 'InvalidStateError');
      log.reports++;
    },
  };
  const hid = {
    addEventListener() {},
    removeEventListener() {},
    async getDevices() {
      log.searches++;
      return [device];
    },
    async requestDevice() {
      return [];
    },
  };
  Object.defineProperty(Navigator.prototype, 'hid', { configurable: true, get: () => hid });
})();
