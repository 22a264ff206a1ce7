// Standard output and standard error of the page's program. Emscripten's own
// would hold text back until a line break, and the console shows each
// progress dot as it is written: here every write, at each flush, goes to
// the page at once (Module.onOutput(stream, bytes)). Its dependencies stay
// Emscripten's own, which its exit calls on.
mergeInto(LibraryManager.library, {
  fd_write: function (fd, iov, iovcnt, pnum) {
    var written = 0;
    for (var i = 0; i < iovcnt; i++) {
      var start = HEAP32[iov >> 2];
      var length = HEAP32[(iov + 4) >> 2];
      iov += 8;
      if (length > 0 && Module['onOutput']) Module['onOutput'](fd, HEAPU8.slice(start, start + length));
      written += length;
    }
    HEAP32[pnum >> 2] = written;
    return 0;
  },
});
