// SPDX-License-Identifier: MIT
// The Eclipse project's own Sparkplug B codec (sparkplug-payload), for the tests to check the gateway's
// against: `decode FILE...` prints the files' payloads as one JSON array, in the order given (64-bit numbers
// as decimal strings, so that none loses a digit on its way through JSON); `encode FILE JSON` writes the payload
// that JSON gives (as a host would send a command) to FILE.
'use strict';
const fs = require('fs');
const sparkplug = require('sparkplug-payload').get('spBv1.0');
const wire = require('sparkplug-payload/lib/sparkplugPayloadProto').org.eclipse.tahu.protobuf.Payload;
const valueFields = ['intValue', 'longValue', 'floatValue', 'doubleValue', 'booleanValue', 'stringValue'];

function plain(value) {
    if (value === null || value === undefined)
        return value;
    if (typeof value === 'object' && typeof value.toString === 'function' && 'low' in value && 'high' in value)
        return value.toString(); // a protobufjs Long
    if (Buffer.isBuffer(value) || value instanceof Uint8Array)
        return Buffer.from(value).toString('base64');
    if (Array.isArray(value))
        return value.map(plain);
    if (typeof value === 'object') {
        const out = {};
        for (const [key, each] of Object.entries(value))
            out[key] = plain(each);
        return out;
    }
    if (typeof value === 'number' && !Number.isFinite(value))
        return String(value); // NaN and the infinities have no JSON number
    return value;
}

const [verb, ...files] = process.argv.slice(2);
if (verb === 'encode') {
    fs.writeFileSync(files[0], sparkplug.encodePayload(JSON.parse(files[1])));
    process.exit(0);
}
if (verb !== 'decode') {
    process.stderr.write('usage: sparkplug-codec.js decode FILE... | encode FILE JSON\n');
    process.exit(2);
}
const decoded = [];
for (const file of files) {
    try {
        const bytes = fs.readFileSync(file);
        const payload = sparkplug.decodePayload(bytes);
        // A data message's metric carries no type (the host knows it from the birth), so the decoder names
        // no value: the field on the wire is given beside it as wireValue.
        const raw = wire.decode(bytes);
        (payload.metrics || []).forEach((metric, i) => {
            const field = valueFields.find((name) => raw.metrics[i].hasOwnProperty(name));
            if (metric.type === undefined && field !== undefined)
                metric.wireValue = raw.metrics[i][field];
        });
        decoded.push(plain(payload));
    } catch (error) {
        decoded.push({ error: String(error && error.message || error) });
    }
}
process.stdout.write(JSON.stringify(decoded) + '\n');
