#!/usr/bin/env bash
# Stands in for the tests of a binary whose runner (xvfb-run, setpriv) was not
# found: they cannot run. Under the test command (CI=true) that fails the run;
# by hand it shows as a skip (77, the test's SKIP_RETURN_CODE).
echo "$1 not found: the tests of $2 cannot run"
[ "${CI:-}" = true ] && exit 1
exit 77
