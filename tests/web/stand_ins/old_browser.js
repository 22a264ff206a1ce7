// A browser that says it is built on Chromium 96, one release before the
// first that lets the page's security policy allow its program.
Object.defineProperty(Navigator.prototype, 'userAgentData', {
  configurable: true,
  get: () => ({ brands: [{ brand: 'Chromium', version: '96' }], platform: 'Linux' }),
});
