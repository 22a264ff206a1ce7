// WebHID with the bootloader granted, taking each report at once: the page's
// own logic and its own cost, with no device's time in it. It notes whether
// the reports came once each, in order (block addresses 0, 0x400, ...), and
// the shortest, longest and mean gap between two reports in ms. With
// fail-at=N in the page's address, report N fails, ending the run early.
(() => {
  const failAt = Number(new URLSearchParams(location.search).get('fail-at'));
  const log = (window.standInLog = { searches: 0, opens: 0, reports: 0 });
  let last = 0;
  let gaps = 0;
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
    async sendReport(id, report) {
      if (!this.opened) throw new DOMException('The device must be opened first.', 'InvalidStateError');
      const now = performance.now();
      if (log.reports > 0) {
        const gap = now - last;
        log.shortestGap = Math.min(log.shortestGap || gap, gap);
        log.longestGap = Math.max(log.longestGap || 0, gap);
        gaps += gap;
        log.meanGap = Math.round((gaps / log.reports) * 10) / 10;
      }
      last = now;
      log.reports++;
      log.inOrder = (log.inOrder !== false) && report[0] + (report[1] << 8) + (report[2] << 16) === (log.reports - 1) * 1024;
      if (log.reports === failAt) throw new DOMException('Failed to write the report.', 'NotAllowedError');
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
