// WebHID with the bootloader granted, taking each report at once: the page's
// own logic and its own cost, with no device's time in it. It notes whether
// the reports came once each, in order (block addresses 0, 0x400, ...), and
// the shortest, longest and mean gap between two reports of a run in ms, and the
// disconnect listeners the page left. With fail-at=N in the page's address,
// report N fails, ending the run early. With shapes=boards, boards with the
// bootloader's IDs and other reports are granted in its place; with
// shapes=all, ahead of it, its report then in a nested collection and in
// 16-bit items.
(() => {
  const query = new URLSearchParams(location.search);
  const failAt = Number(query.get('fail-at'));
  const log = (window.standInLog = { searches: 0, opens: 0, reports: 0, listeners: 0 });
  const listeners = new Set();
  let last = 0;
  let gaps = 0;
  let sinceOpen = 0;
  const device = {
    vendorId: 0x16c0,
    productId: 0x0478,
    productName: 'Korvane bootloader',
    collections: [{ outputReports: [{ reportId: 0, items: [{ reportSize: 8, reportCount: 1088 }] }], children: [] }],
    opened: false,
    async open() {
      log.opens++;
      log.opened = this.productName;
      this.opened = true;
      sinceOpen = 0;
    },
    async close() {
      this.opened = false;
    },
    async sendReport(id, report) {
      if (!this.opened) throw new DOMException('The device must be opened first.', 'InvalidStateError');
      const now = performance.now();
      if (sinceOpen > 0) {
        const gap = now - last;
        log.shortestGap = Math.min(log.shortestGap || gap, gap);
        log.longestGap = Math.max(log.longestGap || 0, gap);
        gaps += gap;
        log.gaps = (log.gaps || 0) + 1;
        log.meanGap = Math.round((gaps / log.gaps) * 10) / 10;
      }
      last = now;
      log.reports++;
      const address = report[0] + (report[1] << 8) + (report[2] << 16);
      log.inOrder = log.inOrder !== false && address === sinceOpen * 1024;
      sinceOpen++;
      if (sinceOpen === failAt) throw new DOMException('Failed to write the report.', 'NotAllowedError');
    },
  };
  const board = (productName, productId, collections) => ({ ...device, productName, productId, collections });
  const report = (reportId, ...items) => ({ reportId, items: items.map(([reportSize, reportCount]) => ({ reportSize, reportCount })) });
  const boards = [
    board('Numbered', 0x0478, [{ outputReports: [report(2, [8, 1088])], children: [] }]),
    board('Two reports', 0x0478, [{ outputReports: [report(0, [8, 64]), report(0, [8, 1088])], children: [] }]),
    board('Nested', 0x0478, [{ outputReports: [], children: [{ outputReports: [report(0, [8, 32], [8, 32])] }] }]),
    board('No output', 0x0478, [{ outputReports: [], children: [] }]),
    board('Other product', 0x0479, device.collections),
  ];
  if (query.get('shapes') === 'all') {
    device.collections = [{ outputReports: [], children: [{ outputReports: [report(0, [16, 544])], children: [] }] }];
  }
  const granted = { boards, all: [...boards, device] }[query.get('shapes')] || [device];
  const hid = {
    addEventListener(type, listener) {
      listeners.add(listener);
      log.listeners = listeners.size;
    },
    removeEventListener(type, listener) {
      listeners.delete(listener);
      log.listeners = listeners.size;
    },
    async getDevices() {
      log.searches++;
      return granted;
    },
    async requestDevice() {
      return [];
    },
  };
  Object.defineProperty(Navigator.prototype, 'hid', { configurable: true, get: () => hid });
})();
