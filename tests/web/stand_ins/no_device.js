// WebHID with no device granted, and a chooser that the user closes half a
// second later without a choice (or with nothing in it to choose). As the
// browser's, the chooser opens only right after a click.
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
      if (!navigator.userActivation.isActive) {
        throw new DOMException('Must be handling a user gesture to show a permission request.', 'SecurityError');
      }
      await new Promise((resolve) => setTimeout(resolve, 500));
      return [];
    },
  };
  Object.defineProperty(Navigator.prototype, 'hid', { configurable: true, get: () => hid });
})();
