// WebHID with no device granted, and a chooser that the user closes half a
// second later without a choice (or with nothing in it to choose); with
// chooser-ms=N in the page's address, N ms later (0: as the browser does
// when its policy turns the chooser down); with search-ms=N, the granted
// devices are listed N ms late. As the browser's, the chooser opens only
// within 5 s of a click.
(() => {
  const query = new URLSearchParams(location.search);
  const closedAfter = Number(query.get('chooser-ms') || 500);
  const listedAfter = Number(query.get('search-ms') || 0);
  const log = (window.standInLog = { searches: 0, choosers: 0 });
  const hid = {
    addEventListener() {},
    removeEventListener() {},
    async getDevices() {
      log.searches++;
      await new Promise((resolve) => setTimeout(resolve, listedAfter));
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
