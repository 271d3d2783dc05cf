// SPDX-License-Identifier: MIT
// Calibration check: standardize on the black, white and green tiles, then take a reading and check
// that every value is a finite number within the limits.
//
//   drav script calibration.js [LOW HIGH]     limits of every value, 0 and 1 unless given

var low = args.length > 0 ? Number(args[0]) : 0.0;
var high = args.length > 1 ? Number(args[1]) : 1.0;
check(isFinite(low) && isFinite(high) && low <= high, "the limits must be two numbers, LOW <= HIGH");

var tiles = ["StandardizeBlack Tile", "StandardizeWhite Tile", "StandardizeGreen Tile"];
for (var t = 0; t < tiles.length; ++t) {
    var reply = head.command(tiles[t]);
    // The head answers a frame it could not take with NAK and the frame's body.
    check(reply.body.indexOf("NAK") !== 0, tiles[t] + ": the head refused the command: " + reply.body);
    log(tiles[t] + ": done in " + reply.roundTripMs + " ms");
}

var reading = head.read();
check(reading.values !== null, "the reply to Read is no measurement: " + reading.text);
check(reading.values.length === 34, "a reading has 34 values, this one " + reading.values.length);
for (var i = 0; i < reading.values.length; ++i) {
    var v = reading.values[i];
    check(v !== null && isFinite(v), "value " + i + " is not a finite number: " + v);
    check(v >= low && v <= high, "value " + i + " (" + v + ") is outside " + low + " to " + high);
}
log("calibration checked: 34 values within " + low + " to " + high);
