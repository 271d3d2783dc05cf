// SPDX-License-Identifier: MIT
// Check the white tile's colour: standardize on the white tile, read it, and check that its ΔE (CIEDE2000)
// from the certified white of tiles.standards is below the limit.
//
//   drav script --standards examples/tiles.standards examples/check_tile.js [LIMIT]    ΔE below 1 unless given
//
// Against the simulated head's tiles (drav-head-sim --tiles), the white tile measures ΔE 0.01.

var limit = args.length > 0 ? Number(args[0]) : 1.0;
check(isFinite(limit) && limit > 0, "the limit must be a number above 0, not " + args[0]);

var reply = head.command("StandardizeWhite Tile");
// The head answers a frame it could not take with NAK and the frame's body.
check(reply.body.indexOf("NAK") !== 0, "StandardizeWhite Tile: the head refused the command: " + reply.body);

var reading = head.read();
// A spectrum with a NaN, an infinity or a value out of range gives no colour, only its reason.
check(reading.lab !== null, "the white tile's reading gives no colour: " + reading.colourError);
log("white tile: L*a*b* " + reading.lab.L.toFixed(2) + " " + reading.lab.a.toFixed(2) + " " +
    reading.lab.b.toFixed(2));

var deltaE = reading.deltaE("white");
check(deltaE < limit, "the white tile is ΔE " + deltaE.toFixed(3) + " from its standard, not below " + limit);
log("white tile: ΔE 2000 " + deltaE.toFixed(2) + " from the certified white, below " + limit);
