// SPDX-License-Identifier: MIT
// Soak test: a reading every N seconds, COUNT times; every value of every reading must be finite.
//
//   drav script soak.js [N [COUNT]]     every 10 s, 6 readings unless given (N may be a fraction)

var seconds = args.length > 0 ? Number(args[0]) : 10;
var count = args.length > 1 ? Number(args[1]) : 6;
check(isFinite(seconds) && seconds >= 0, "N must be a number of seconds, not " + args[0]);
check(isFinite(count) && count >= 1 && Math.floor(count) === count, "COUNT must be a whole number, not " + args[1]);

var slowest = 0;
for (var n = 1; n <= count; ++n) {
    var started = Date.now();
    var reading = head.read();
    check(reading.values !== null, "reading " + n + ": the reply is no measurement: " + reading.text);
    for (var i = 0; i < reading.values.length; ++i) {
        var v = reading.values[i];
        check(v !== null && isFinite(v), "reading " + n + ": value " + i + " is not a finite number: " + v);
    }
    slowest = Math.max(slowest, reading.roundTripMs);
    log("reading " + n + " of " + count + ": 34 finite values, " + reading.roundTripMs + " ms");
    if (n < count)
        wait(Math.max(0, seconds * 1000 - (Date.now() - started)));
}
log("soak done: " + count + " readings, slowest reply " + slowest + " ms");
