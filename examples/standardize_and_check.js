// SPDX-License-Identifier: MIT
// Standardize and check: standardize on the black tile, then on the white one, take a reading and check
// that each of its 34 values is a finite number within the limits.
//
//   drav script standardize_and_check.js [LOW HIGH]     limits of every value, 0.05 and 0.95 unless given
//
// In the console: Run Script... in the window's menu (right click on the window background); the window
// gives no arguments, so the default limits hold.

var low = args.length > 0 ? Number(args[0]) : 0.05;
var high = args.length > 1 ? Number(args[1]) : 0.95;
check(isFinite(low) && isFinite(high) && low <= high, "the limits must be two numbers, LOW <= HIGH");

var tiles = ["StandardizeBlack Tile", "StandardizeWhite Tile"];
for (var t = 0; t < tiles.length; ++t) {
    var reply = head.command(tiles[t]);
    // The head answers a frame it could not take with NAK and the frame's body.
    check(reply.body.indexOf("NAK") !== 0, tiles[t] + ": the head refused the command: " + reply.body);
    log(tiles[t] + ": done in " + reply.roundTripMs + " ms");
}

var reading = head.read();
check(reading.values !== null, "the reply to Read is no measurement: " + reading.text);
check(reading.values.length === 34, "a reading has 34 values, this one " + reading.values.length);
var lowest = Infinity;
var highest = -Infinity;
for (var i = 0; i < reading.values.length; ++i) {
    var v = reading.values[i];
    check(v !== null && isFinite(v), "value " + i + " is not a finite number: " + v);
    check(v >= low && v <= high, "value " + i + " (" + v.toFixed(3) + ") is outside " + low + " to " + high);
    lowest = Math.min(lowest, v);
    highest = Math.max(highest, v);
}
log("reading: 34 values from " + lowest.toFixed(3) + " to " + highest.toFixed(3) + ", in " + reading.roundTripMs
    + " ms");
log("standardized and checked: every value within " + low + " to " + high);
