// WebHID with no device granted, and a chooser that the user closes half a
// second later without a choice (or with nothing in it to choose).
(() => {
  const log = (window.standInLog = { searches: 0, choosers: 0 });
  const hid = {
    addEventListener() {},
    removeEventListener() {},
    async getDevices() {
      log.searches++;
      return [];
    },
    async requestDevice() {
      log.choosers++;
      await new Promise((resolve) => setTimeout(resolve, 500));
      return [];
    },
  };
  Object.defineProperty(Navigator.prototype, 'hid', { configurable: true, get: () => hid });
})();
