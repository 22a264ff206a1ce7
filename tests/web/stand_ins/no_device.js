// WebHID with no device granted, and a chooser that the user closes half a
// second later without a choice (or with nothing in it to choose); with
// chooser-ms=N in the page's address, N ms later (0: as the browser does
// when its policy turns the chooser down). As the browser's, the chooser
// opens only right after a click.
(() => {
  const closedAfter = Number(new URLSearchParams(location.search).get('chooser-ms') || 500);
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
      await new Promise((resolve) => setTimeout(resolve, closedAfter));
      return [];
    },
  };
  Object.defineProperty(Navigator.prototype, 'hid', { configurable: true, get: () => hid });
})();
