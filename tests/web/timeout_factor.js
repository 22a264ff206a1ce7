// The stretched page's only addition (tests/web/CMakeLists.txt): the factor
// of its write time-outs from its address (?timeout-factor=N), for the
// program's KORVANE_TEST_TIMEOUT_FACTOR (tests/support/stretched_write_wait.cpp).
Module['preRun'] = [].concat(Module['preRun'] || [], function () {
  var factor = new URLSearchParams(location.search).get('timeout-factor');
  if (factor) ENV['KORVANE_TEST_TIMEOUT_FACTOR'] = factor;
});
