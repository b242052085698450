// The hosts' wall clock: the one place a host reads the time of day, so a
// record's time, a lease's expiry and a deadline all come from one reading
// rule. Values are what Date gives: milliseconds since the Unix epoch, and
// ISO 8601 in UTC with milliseconds ("2026-01-02T03:04:05.678Z").
//
// It is the time of day, which can step back or jump; elapsed time that must
// not (a benchmark, a timeout) is measured with performance.now() instead.
// A function that needs a fixed time in its tests takes a `now` argument
// whose default reads this clock.
//
// One file for every host: each host folder links to it, and the runtime
// folder holds it beside the hosts' own modules.

export function nowMillis() {
  return Date.now();
}

export function nowUnixSeconds() {
  return Math.floor(nowMillis() / 1000);
}

export function isoAt(millis) {
  return new Date(millis).toISOString();
}

export function nowIso() {
  return isoAt(nowMillis());
}

export function nowDate() {
  return new Date(nowMillis());
}
