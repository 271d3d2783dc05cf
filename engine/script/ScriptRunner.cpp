// SPDX-License-Identifier: MIT
#include "engine/script/ScriptRunner.h"

#include "engine/Session.h"
#include "engine/script/ScriptBridge.h"
#include "protocol/CommandLabels.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QJSEngine>
#include <QUrl>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

namespace drav {

namespace {

// The name the API's own code runs under; no script file can have it, so its frames are told apart.
const QString& ApiName()
{
    static const QString name = QStringLiteral("<drav script api>");
    return name;
}

// The API as the script sees it: plain functions over the bridge, which stays in the closure.
const char16_t kApiSource[] = uR"js(
(function (bridge, scriptArgs) {
    'use strict';
    function needText(value, what) {
        if (value === undefined || value === null)
            throw new TypeError(what + ' needs a text');
        return String(value);
    }
    var head = Object.freeze({
        send: function (body) { return bridge.send(needText(body, 'head.send')); },
        command: function (label) { return bridge.command(needText(label, 'head.command')); },
        read: function () {
            var reading = bridge.read();
            if (reading === null || typeof reading !== 'object')
                return reading;
            // The values as the head sent them: a script that changes reading.values changes no colour.
            var values = reading.values === null ? null : reading.values.slice();
            var colourError = reading.colourError;
            reading.deltaE = function (standard, formula) {
                return bridge.deltaE(values, colourError, standard, formula);
            };
            reading.judge = function (name) { return bridge.judge(values, colourError, name); };
            return reading;
        },
        cleanliness: function () { return bridge.cleanliness(); }
    });
    return {
        head: head,
        wait: function (ms) { bridge.wait(Number(ms)); },
        log: function (text) { bridge.log(String(text)); },
        check: function (condition, message) {
            if (!condition)
                bridge.fail(message === undefined ? 'check failed' : String(message), new Error().stack);
        },
        args: Object.freeze(scriptArgs)
    };
})
)js";

// Watches the script's promises, which the engine settles in jobs of their own: it counts the reactions
// that run (so that the runner knows when no job is left) and keeps each rejected promise that has no
// reaction yet, so that a rejection nobody handles fails the script instead of going unseen. A reaction's
// place is where then() was called; a rejection's, its error's own when it has one.
const char16_t kPromiseTrackerSource[] = uR"js(
(function (global) {
    'use strict';
    var Original = global.Promise;
    var originalThen = Original.prototype.then;
    var originalReject = Original.reject;
    var unhandled = new Map(); // rejected promise -> {reason, place}
    var reacted = new WeakSet(); // promises with a reaction: their rejection goes on down the chain
    var activity = 0;
    function place() { return new Error().stack; }
    function rejectedWith(promise, reason, where) {
        if (promise !== undefined && !reacted.has(promise))
            unhandled.set(promise, {reason: reason, place: where});
    }
    Original.prototype.then = function then(onFulfilled, onRejected) {
        ++activity;
        reacted.add(this);
        unhandled.delete(this);
        var where = place();
        var derived;
        // Every reaction is wrapped, so that each job that runs is counted, and one that throws (or passes a
        // rejection on) leaves the derived promise rejected, as the engine does.
        function wrap(handler, rejection) {
            return function (value) {
                ++activity;
                if (typeof handler !== 'function') {
                    if (!rejection)
                        return value;
                    rejectedWith(derived, value, where);
                    throw value;
                }
                try {
                    return handler(value);
                } catch (e) {
                    rejectedWith(derived, e, where);
                    throw e;
                }
            };
        }
        derived = originalThen.call(this, wrap(onFulfilled, false), wrap(onRejected, true));
        return derived;
    };
    Original.reject = function reject(reason) {
        var promise = originalReject.call(this, reason);
        rejectedWith(promise, reason, place());
        return promise;
    };
    function Promise(executor) {
        if (typeof executor !== 'function')
            return Reflect.construct(Original, [executor], new.target || Promise);
        var where = place();
        var settled = false;
        var early; // a rejection inside the executor, before the promise is there to keep
        var promise = Reflect.construct(Original, [function (resolve, reject) {
            try {
                executor(function (value) {
                    settled = true;
                    resolve(value);
                }, function (reason) {
                    if (!settled)
                        early = {reason: reason};
                    settled = true;
                    reject(reason);
                });
            } catch (e) {
                if (!settled)
                    early = {reason: e};
                settled = true;
                throw e;
            }
        }], new.target || Promise);
        if (early)
            rejectedWith(promise, early.reason, where);
        return promise;
    }
    Promise.prototype = Original.prototype;
    ['resolve', 'reject', 'all', 'race'].forEach(function (name) {
        var method = Original[name];
        Object.defineProperty(Promise, name, {
            value: function () { return method.apply(this === Promise ? Original : this, arguments); },
            writable: true,
            configurable: true
        });
    });
    Object.defineProperty(global, 'Promise', {value: Promise, writable: true, configurable: true});
    function text(value) {
        try {
            return String(value);
        } catch (e) {
            return 'a value that cannot be shown';
        }
    }
    return {
        activity: function () { return activity; },
        // The first rejection still unhandled: its text and the stack trace of its place.
        unhandled: function () {
            var first = unhandled.values().next();
            if (first.done)
                return null;
            var reason = first.value.reason;
            var stack = reason !== null && typeof reason === 'object' && typeof reason.stack === 'string'
                ? reason.stack : first.value.place;
            return {message: text(reason), stack: stack};
        }
    };
})
)js";

// Holds each size that one call of the language's own can ask for at once against the room left under the
// script memory bound, before the call allocates: the buffer and typed-array constructors, Array(n),
// repeat, padStart and padEnd. A size is read once and that value is what the language's own function
// gets, so a script cannot show one size to the check and another to the allocation; and no path from the
// script leads back to the language's own constructors (their prototypes name the wrappers).
const char16_t kMemoryGuardSource[] = uR"js(
(function (global, fits, askAbove) {
    'use strict';
    var construct = Reflect.construct, apply = Reflect.apply, ownKeys = Reflect.ownKeys;
    var defineProperty = Object.defineProperty, getOwnPropertyDescriptor = Object.getOwnPropertyDescriptor;
    var getPrototypeOf = Object.getPrototypeOf, setPrototypeOf = Object.setPrototypeOf;
    var toNumber = Number, trunc = Math.trunc, slice = Array.prototype.slice;
    function ask(bytes, what) {
        if (bytes > askAbove && !fits(bytes, what))
            throw new RangeError(what + ': more than the script memory bound has room for');
    }
    // The count the language will take from a number; whatever it refuses itself counts as nothing here.
    function count(number) {
        var n = trunc(number);
        return n > 0 && n !== Infinity ? n : 0;
    }
    function getter(object, name) { return getOwnPropertyDescriptor(object, name).get; }
    function answers(get, value) {
        try {
            apply(get, value, []);
            return true;
        } catch (e) {
            return false;
        }
    }
    var bufferGetters = [getter(ArrayBuffer.prototype, 'byteLength')];
    if (typeof SharedArrayBuffer === 'function')
        bufferGetters.push(getter(SharedArrayBuffer.prototype, 'byteLength'));
    var typedLength = getter(getPrototypeOf(Uint8Array.prototype), 'length');
    function isBuffer(value) {
        for (var i = 0; i < bufferGetters.length; ++i)
            if (answers(bufferGetters[i], value))
                return true;
        return false;
    }
    // The wrapper takes the original's place: its statics, name, length and prototype, whose constructor
    // it becomes.
    function replace(original, wrapper) {
        ownKeys(original).forEach(function (key) {
            if (key !== 'prototype')
                defineProperty(wrapper, key, getOwnPropertyDescriptor(original, key));
        });
        setPrototypeOf(wrapper, getPrototypeOf(original));
        defineProperty(wrapper, 'prototype', {value: original.prototype, writable: false});
        defineProperty(original.prototype, 'constructor', {value: wrapper, writable: true, configurable: true});
        defineProperty(global, original.name, {value: wrapper, writable: true, configurable: true});
    }
    function wrapBuffer(original) {
        var wrapper = function (length) {
            if (new.target === undefined)
                return apply(original, undefined, arguments);
            var n = toNumber(length);
            ask(count(n), original.name);
            return construct(original, [n], new.target);
        };
        replace(original, wrapper);
    }
    function wrapTypedArray(original) {
        var size = original.BYTES_PER_ELEMENT;
        var wrapper = function (source) {
            if (new.target === undefined)
                return apply(original, undefined, arguments);
            var args = apply(slice, arguments, []);
            if (source === null || typeof source !== 'object' && typeof source !== 'function') {
                args[0] = toNumber(source);
                ask(count(args[0]) * size, original.name);
                return construct(original, args, new.target);
            }
            if (isBuffer(source))
                return construct(original, args, new.target);
            if (answers(typedLength, source)) {
                ask(apply(typedLength, source, []) * size, original.name);
                return construct(original, [source], new.target);
            }
            // Any other object: its length read once, its elements copied where the bound's watch sees them.
            var n = count(toNumber(source.length));
            ask(n * size, original.name);
            var made = construct(original, [n], new.target);
            for (var i = 0; i < n; ++i)
                made[i] = source[i];
            return made;
        };
        replace(original, wrapper);
    }
    wrapBuffer(ArrayBuffer);
    if (typeof SharedArrayBuffer === 'function')
        wrapBuffer(SharedArrayBuffer);
    ['Int8Array', 'Uint8Array', 'Uint8ClampedArray', 'Int16Array', 'Uint16Array', 'Int32Array', 'Uint32Array',
     'Float32Array', 'Float64Array'].forEach(function (name) {
        if (typeof global[name] === 'function')
            wrapTypedArray(global[name]);
    });
    var OriginalArray = Array;
    var ArrayWrapper = function () {
        // Only one number is a length; a value takes 8 bytes.
        if (arguments.length === 1 && typeof arguments[0] === 'number')
            ask(count(arguments[0]) * 8, 'Array');
        return construct(OriginalArray, apply(slice, arguments, []), new.target === undefined ? ArrayWrapper : new.target);
    };
    replace(OriginalArray, ArrayWrapper);
    // The language's own from() fills a typed array without its constructor: the values go through an
    // Array first, whose from() asks for its length, and the constructor copies them.
    var arrayFrom = Array.from;
    var TypedArray = getPrototypeOf(Uint8Array);
    defineProperty(TypedArray, 'from', {
        value: function from(source) {
            var Made = this;
            return new Made(apply(arrayFrom, ArrayWrapper, arguments));
        },
        writable: true,
        configurable: true
    });
    // A text of n characters takes 2n bytes.
    function wrapText(name, size) {
        var original = String.prototype[name];
        var wrapper = function (first, second) {
            if (this === undefined || this === null || typeof this === 'symbol')
                return apply(original, this, arguments);
            var text = String(this);
            var n = toNumber(first);
            ask(size(text, count(n)) * 2, name);
            return apply(original, text, arguments.length > 1 ? [n, second] : [n]);
        };
        defineProperty(wrapper, 'name', {value: name, configurable: true});
        defineProperty(wrapper, 'length', {value: 1, configurable: true});
        defineProperty(String.prototype, name, {value: wrapper, writable: true, configurable: true});
    }
    wrapText('repeat', function (text, n) { return text.length * n; });
    wrapText('padStart', function (text, n) { return n; });
    wrapText('padEnd', function (text, n) { return n; });
})
)js";

// The colour core's reasons start with "no colour: "; the script's colourError gives the reason alone, as
// drav's colour_error does.
QString WithoutNoColour(const QString& reason)
{
    static const QLatin1String prefix("no colour: ");
    return reason.startsWith(prefix) ? reason.mid(prefix.size()) : reason;
}

colour::Result<colour::Lab> LabOf(const colour::SpectralLayout& layout, const colour::Colorimeter& colorimeter,
                                  const QList<MeasurementValue>& reading)
{
    const colour::Result<std::vector<double>> spectrum = colour::SpectrumOf(layout, reading);
    if (!spectrum)
        return colour::Result<colour::Lab>::failure(WithoutNoColour(spectrum.error()));
    return colorimeter.lab(*spectrum);
}

colour::Result<colour::Lab> LabOf(const colour::SpectralLayout& layout,
                                  const colour::Result<colour::Colorimeter>& colorimeter,
                                  const QList<MeasurementValue>& reading)
{
    if (!colorimeter)
        return colour::Result<colour::Lab>::failure(colorimeter.error());
    return LabOf(layout, *colorimeter, reading);
}

QJSValue LabObject(QJSEngine& engine, const colour::Lab& lab)
{
    QJSValue object = engine.newObject();
    object.setProperty(QStringLiteral("L"), lab.L);
    object.setProperty(QStringLiteral("a"), lab.a);
    object.setProperty(QStringLiteral("b"), lab.b);
    return object;
}

// {L, a, b} of the script's: three finite numbers, L* from 0 as a standards file takes it.
bool LabFrom(const QJSValue& value, colour::Lab& lab)
{
    if (!value.isObject() || value.isArray() || value.isCallable())
        return false;
    double* const axes[] = {&lab.L, &lab.a, &lab.b};
    const char* const names[] = {"L", "a", "b"};
    for (int i = 0; i < 3; ++i) {
        const QJSValue axis = value.property(QLatin1String(names[i]));
        if (!axis.isNumber() || !std::isfinite(axis.toNumber()))
            return false;
        *axes[i] = axis.toNumber();
    }
    return lab.L >= 0;
}

// A value of the script's as an error message shows it.
QString Shown(QJSEngine& engine, const QJSValue& value)
{
    if (value.isUndefined())
        return QStringLiteral("undefined");
    if (value.isString())
        return u'"' + value.toString() + u'"';
    if (value.isObject() && !value.isCallable() && !value.isError()) {
        // JSON shows an object's keys; one that JSON cannot show is shown as the language shows it.
        const QJSValue json
            = engine.globalObject().property(QStringLiteral("JSON")).property(QStringLiteral("stringify"));
        if (json.isCallable()) {
            const QJSValue text = json.call({value});
            if (text.isString())
                return ScriptRunner::ShownText(text.toString());
        }
    }
    return ScriptRunner::ShownText(value.toString());
}

// The values that read() gave, back as the list the colour core reads: a number is a value, null one that
// could not be read.
QList<MeasurementValue> ValuesFrom(const QJSValue& values)
{
    QList<MeasurementValue> list;
    if (!values.isArray())
        return list;
    const int count = qMin(values.property(QStringLiteral("length")).toInt(), kMeasurementValueCount);
    for (int i = 0; i < count; ++i) {
        const QJSValue value = values.property(quint32(i));
        MeasurementValue item;
        item.valid = value.isNumber();
        item.value = item.valid ? value.toNumber() : 0.0;
        list << item;
    }
    return list;
}

} // namespace

// --- The bridge: what each API function does, on the script's thread ---

std::unique_lock<std::mutex> ScriptBridge::hold()
{
    std::unique_lock<std::mutex> lock(m_run->callMutex);
    if (!m_run->runner)
        lock.unlock();
    return lock;
}

QJSValue ScriptBridge::sendBody(const QString& body, const QString& what, const QString& name)
{
    // The command table's check and words, as drav's send and the gateway's topic give them.
    if (const QString error = CheckHeadArgument(HeadOperation::Free, body, {}, what); !error.isEmpty()) {
        m_engine->throwError(QJSValue::RangeError, error);
        return {};
    }
    const ScriptRunner::CallSeen seen = runner().runCommand(name, HeadRequest{HeadOperation::Free, body});
    return replyObject(seen);
}

QJSValue ScriptBridge::replyObject(const ScriptRunner::CallSeen& seen)
{
    if (!seen.proceed)
        return {};
    QJSValue result = m_engine->newObject();
    result.setProperty(QStringLiteral("text"), seen.reply.text);
    result.setProperty(QStringLiteral("body"), ReplyBodyText(seen.reply.text));
    result.setProperty(QStringLiteral("roundTripMs"), double(seen.reply.roundTripMs));
    return result;
}

QJSValue ScriptBridge::send(const QString& body)
{
    const std::unique_lock<std::mutex> held = hold();
    if (!held.owns_lock())
        return {};
    ++m_run->apiCalls;
    return sendBody(body, QStringLiteral("head.send"), QStringLiteral("\"%1\"").arg(body));
}

QJSValue ScriptBridge::command(const QString& label)
{
    const std::unique_lock<std::mutex> held = hold();
    if (!held.owns_lock())
        return {};
    ++m_run->apiCalls;
    // The newest set of the table, as in the window's list; an unknown label gets the table's message.
    const ScriptRunner::CallSeen seen
        = runner().runCommand(label, HeadRequest{HeadOperation::Predefined, label}, QStringLiteral("head.command"));
    if (!seen.refusal.isEmpty()) {
        m_engine->throwError(QJSValue::RangeError, seen.refusal);
        return {};
    }
    return replyObject(seen);
}

QJSValue ScriptBridge::read()
{
    const std::unique_lock<std::mutex> held = hold();
    if (!held.owns_lock())
        return {};
    ++m_run->apiCalls;
    const ScriptRunner::CallSeen seen
        = runner().runCommand(QStringLiteral("Read"), HeadRequest{HeadOperation::Read, {}});
    if (!seen.proceed)
        return {};
    const ScriptRunner::ReplySeen& reply = seen.reply;
    QJSValue result = m_engine->newObject();
    QJSValue values(QJSValue::NullValue);
    if (reply.reading) {
        values = m_engine->newArray(uint(kMeasurementValueCount));
        for (int i = 0; i < kMeasurementValueCount; ++i) {
            values.setProperty(quint32(i),
                               reply.reading->valid(i) ? QJSValue(reply.reading->value(i))
                                                       : QJSValue(QJSValue::NullValue));
        }
    }
    result.setProperty(QStringLiteral("values"), values);
    result.setProperty(QStringLiteral("text"), reply.text);
    result.setProperty(QStringLiteral("body"), ReplyBodyText(reply.text));
    result.setProperty(QStringLiteral("roundTripMs"), double(reply.roundTripMs));
    const colour::Result<colour::Lab> lab = reply.reading
        ? LabOf(m_run->colour->file.layout, m_run->colour->colorimeter,
                MeasurementValues(*reply.reading, reply.readingReply))
        : colour::Result<colour::Lab>::failure(QStringLiteral("the reply is not a reading"));
    if (lab) {
        const colour::LCh lch = colour::ToLCh(*lab);
        result.setProperty(QStringLiteral("lab"), LabObject(*m_engine, *lab));
        QJSValue lchObject = m_engine->newObject();
        lchObject.setProperty(QStringLiteral("L"), lch.L);
        lchObject.setProperty(QStringLiteral("C"), lch.C);
        lchObject.setProperty(QStringLiteral("h"), lch.h);
        result.setProperty(QStringLiteral("lch"), lchObject);
        result.setProperty(QStringLiteral("colourError"), QJSValue(QJSValue::NullValue));
    } else {
        result.setProperty(QStringLiteral("lab"), QJSValue(QJSValue::NullValue));
        result.setProperty(QStringLiteral("lch"), QJSValue(QJSValue::NullValue));
        result.setProperty(QStringLiteral("colourError"), lab.error());
    }
    return result;
}

const colour::ColourStandard* ScriptBridge::findStandard(const QString& what, const QJSValue& name)
{
    const ScriptRunner::ColourSetup& setup = *m_run->colour;
    const QString wanted = name.toString();
    if (setup.path.isEmpty()) {
        m_engine->throwError(QStringLiteral("%1: there is no standard \"%2\": the script was given no standards file "
                                            "(drav script --standards FILE)")
                                 .arg(what, wanted));
        return nullptr;
    }
    if (const colour::ColourStandard* found = setup.file.find(wanted))
        return found;
    QStringList names;
    for (const colour::ColourStandard& each : setup.file.standards)
        names << each.name;
    m_engine->throwError(
        QJSValue::RangeError,
        QStringLiteral("%1: %2 has no standard \"%3\" (it has: %4)").arg(what, setup.path, wanted, names.join(u", ")));
    return nullptr;
}

QJSValue ScriptBridge::deltaE(const QJSValue& values, const QJSValue& colourError, const QJSValue& standard,
                              const QJSValue& formula)
{
    ++m_run->apiCalls;
    const QString what = QStringLiteral("reading.deltaE");
    // The script's own mistakes are told whatever the head measured.
    colour::DeltaEMethod method;
    if (!formula.isUndefined()) {
        if (!formula.isString()) {
            m_engine->throwError(QJSValue::TypeError,
                                 QStringLiteral("%1: the formula must be a text such as '2000', 'ab', 'cmc 2:1' or "
                                                "'2000 2:1:1', not %2")
                                     .arg(what, formula.toString()));
            return {};
        }
        const colour::Result<colour::DeltaEMethod> parsed = colour::ParseDeltaEMethod(formula.toString());
        if (!parsed) {
            m_engine->throwError(QJSValue::RangeError, QStringLiteral("%1: %2").arg(what, parsed.error()));
            return {};
        }
        method = *parsed;
    }
    const colour::ColourStandard* named = nullptr;
    colour::Lab typed;
    if (standard.isString()) {
        named = findStandard(what, standard);
        if (!named)
            return {};
    } else if (!LabFrom(standard, typed)) {
        m_engine->throwError(QJSValue::TypeError,
                             QStringLiteral("%1: the standard must be the name of a standard or {L, a, b} with "
                                            "three finite numbers and L from 0, not %2")
                                 .arg(what, Shown(*m_engine, standard)));
        return {};
    }
    if (!colourError.isNull()) {
        m_engine->throwError(QStringLiteral("%1: the reading has no colour: %2").arg(what, colourError.toString()));
        return {};
    }
    const QList<MeasurementValue> reading = ValuesFrom(values);
    const colour::Result<colour::Lab> sample = named
        ? LabOf(named->layout, *named->colorimeter, reading)
        : LabOf(m_run->colour->file.layout, m_run->colour->colorimeter, reading);
    if (!sample) {
        m_engine->throwError(QStringLiteral("%1: the reading has no colour: %2").arg(what, sample.error()));
        return {};
    }
    return colour::DeltaE(method, named ? named->lab : typed, *sample);
}

QJSValue ScriptBridge::judge(const QJSValue& values, const QJSValue& colourError, const QJSValue& name)
{
    ++m_run->apiCalls;
    const QString what = QStringLiteral("reading.judge");
    if (!name.isString()) {
        m_engine->throwError(
            QJSValue::TypeError,
            QStringLiteral("%1: needs the name of a standard, not %2").arg(what, Shown(*m_engine, name)));
        return {};
    }
    const colour::ColourStandard* standard = findStandard(what, name);
    if (!standard)
        return {};
    QJSValue verdict = m_engine->newObject();
    QJSValue failures = m_engine->newArray();
    // A reading without colour is no match for any standard.
    const colour::Result<colour::Judgement> judged = colourError.isNull()
        ? colour::Judge(*standard, ValuesFrom(values))
        : colour::Result<colour::Judgement>::failure(colourError.toString());
    if (!judged) {
        verdict.setProperty(QStringLiteral("deltaE"), QJSValue(QJSValue::NullValue));
        verdict.setProperty(QStringLiteral("pass"), false);
        failures.setProperty(quint32(0), QStringLiteral("no colour: ") + WithoutNoColour(judged.error()));
    } else {
        verdict.setProperty(QStringLiteral("deltaE"), judged->deltaE);
        verdict.setProperty(QStringLiteral("pass"), judged->pass);
        for (qsizetype i = 0; i < judged->failures.size(); ++i)
            failures.setProperty(quint32(i), judged->failures[i]);
    }
    verdict.setProperty(QStringLiteral("failures"), failures);
    return verdict;
}

QJSValue ScriptBridge::cleanliness()
{
    const std::unique_lock<std::mutex> held = hold();
    if (!held.owns_lock())
        return {};
    ++m_run->apiCalls;
    const ScriptRunner::CallSeen seen
        = runner().runCommand(QStringLiteral("the cleanliness test"), HeadRequest{HeadOperation::Cleanliness, {}});
    if (seen.busy) {
        m_engine->throwError(QStringLiteral("head.cleanliness: a cleanliness test is already running"));
        return {};
    }
    if (!seen.proceed)
        return {};
    QJSValue result = m_engine->newObject();
    result.setProperty(QStringLiteral("completed"), seen.completed);
    return result;
}

void ScriptBridge::wait(double ms)
{
    const std::unique_lock<std::mutex> held = hold();
    if (!held.owns_lock())
        return;
    ++m_run->apiCalls;
    if (!std::isfinite(ms) || ms < 0 || ms > double(std::numeric_limits<int>::max())) {
        m_engine->throwError(QJSValue::RangeError,
                             QStringLiteral("wait: %1 is not a number of milliseconds from 0 to 2147483647").arg(ms));
        return;
    }
    runner().pause(int(std::lround(ms)));
}

void ScriptBridge::log(const QString& text)
{
    const std::unique_lock<std::mutex> held = hold();
    if (!held.owns_lock())
        return;
    ++m_run->apiCalls;
    runner().log(text);
}

void ScriptBridge::fail(const QString& message, const QString& stack)
{
    const std::unique_lock<std::mutex> held = hold();
    if (!held.owns_lock())
        return;
    ++m_run->apiCalls;
    runner().failCheck(message, stack);
}

bool ScriptBridge::fits(double bytes, const QString& what)
{
    // Measured here, on the script's own thread, whose JavaScript waits for the answer.
    const ScriptRunner::MemoryUse now = m_run->memoryNow();
    const qint64 room = m_run->memoryBound.room(now);
    if (bytes <= double(room))
        return true;
    ScriptResult refusal{ScriptResult::Status::MemoryExceeded,
                         QStringLiteral("the script asked for %1 bytes at once (%2), more than the %3 MiB left "
                                        "under %4")
                             .arg(QString::number(bytes, 'f', 0), what)
                             .arg(qMax<qint64>(0, room) / (1024 * 1024))
                             .arg(ScriptRunner::BoundText(m_run->memoryBound.residentGrowth)),
                         {},
                         0,
                         {}};
    {
        const std::lock_guard<std::mutex> lock(m_run->endMutex);
        if (!m_run->refused) {
            m_run->refused = true;
            m_run->refusal = refusal;
        }
    }
    // The script may catch the error; it ends at its next statement all the same.
    m_run->interrupt();
    return false;
}

// --- The runner ---

ScriptRunner::ScriptRunner(Session& session, QObject* parent) : QObject(parent), m_session(session), m_waiter(session)
{}

ScriptRunner::~ScriptRunner()
{
    // A run still under way ends here without a word: nobody is left to hear finished().
    if (m_running) {
        blockSignals(true);
        abort();
    }
    stopMemoryWatch();
}

qint64 ScriptRunner::MemoryLimitFromEnvironment()
{
    bool ok = false;
    const qint64 mebibytes = qEnvironmentVariable("DRAV_SCRIPT_MEMORY_MIB").trimmed().toLongLong(&ok);
    // Beyond this the bound in bytes would overflow; nobody means that.
    constexpr qint64 kLargest = std::numeric_limits<qint64>::max() / (1024 * 1024);
    return ok && mebibytes >= 1 && mebibytes <= kLargest ? mebibytes : kDefaultMemoryLimitMiB;
}

ScriptRunner::MemoryUse ScriptRunner::CurrentMemoryUse()
{
    // statm: the address space's size, then the resident pages.
    std::FILE* statm = std::fopen("/proc/self/statm", "re");
    if (!statm)
        return {};
    long long size = 0;
    long long resident = 0;
    const int read = std::fscanf(statm, "%lld %lld", &size, &resident);
    std::fclose(statm);
    if (read != 2)
        return {};
    const qint64 page = ::sysconf(_SC_PAGESIZE);
    return MemoryUse{qint64(resident) * page, qint64(size) * page};
}

qint64 ScriptRunner::ThreadTouchedBytes(int tid)
{
    if (tid <= 0)
        return 0;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", tid);
    std::FILE* stat = std::fopen(path, "re");
    if (!stat)
        return 0;
    char text[1024];
    const size_t length = std::fread(text, 1, sizeof text - 1, stat);
    std::fclose(stat);
    text[length] = '\0';
    // The thread's name, in parentheses, may hold blanks: the fields are counted from its end. After it:
    // state, ppid, pgrp, session, tty, tpgid, flags, then the minor faults.
    const char* end = std::strrchr(text, ')');
    unsigned long long faults = 0;
    if (!end || std::sscanf(end + 1, " %*c %*d %*d %*d %*d %*d %*u %llu", &faults) != 1)
        return 0;
    return qint64(faults) * ::sysconf(_SC_PAGESIZE);
}

ScriptRunner::MemoryUse ScriptRunner::Run::memoryNow() const
{
    MemoryUse now = CurrentMemoryUse();
    // On the script's own thread its counters come without a file.
    if (tid.load() == int(::gettid())) {
        rusage usage{};
        if (::getrusage(RUSAGE_THREAD, &usage) == 0)
            now.scriptTouched = qint64(usage.ru_minflt) * ::sysconf(_SC_PAGESIZE);
    } else {
        now.scriptTouched = ThreadTouchedBytes(tid.load());
    }
    return now;
}

ScriptRunner::MemoryUse ScriptRunner::memoryNow()
{
    std::shared_ptr<Run> run;
    {
        const std::lock_guard<std::mutex> lock(m_runMutex);
        run = m_run;
    }
    return run ? run->memoryNow() : CurrentMemoryUse();
}

qint64 ScriptRunner::MemoryBound::scriptGrowth(const MemoryUse& now) const
{
    return qMax<qint64>(0, qMin(now.resident - baseline.resident, now.scriptTouched));
}

bool ScriptRunner::MemoryBound::exceeded(const MemoryUse& now) const
{
    return scriptGrowth(now) > residentGrowth || (mappedGrowth >= 0 && now.mapped - baseline.mapped > mappedGrowth);
}

qint64 ScriptRunner::MemoryBound::room(const MemoryUse& now) const
{
    qint64 room = residentGrowth - scriptGrowth(now);
    if (mappedGrowth >= 0)
        room = qMin(room, mappedGrowth - (now.mapped - baseline.mapped));
    return room;
}

QString ScriptRunner::BoundText(qint64 limitBytes)
{
    if (limitBytes >= 1024 * 1024)
        return QStringLiteral("the script memory bound of %1 MiB").arg(limitBytes / (1024 * 1024));
    return QStringLiteral("the script memory bound of %1 bytes").arg(limitBytes);
}

std::shared_ptr<const ScriptRunner::ColourSetup> ScriptRunner::MakeColourSetup(const QString& path,
                                                                               const colour::StandardsFile& file)
{
    auto setup = std::make_shared<ColourSetup>();
    setup->path = path;
    setup->file = file;
    // drav --colour's illuminant and observer unless told otherwise; a standard names its own.
    setup->colorimeter = colour::Colorimeter::make(file.layout, colour::Viewing{});
    return setup;
}

void ScriptRunner::setStandards(const QString& path, const colour::StandardsFile& file)
{
    m_colour = MakeColourSetup(path, file);
}

void ScriptRunner::clearStandards()
{
    m_colour = MakeColourSetup({}, {});
}

ScriptResult ScriptRunner::CheckSyntax(const QString& source, const QString& path)
{
    ScriptResult result;
    // No API is defined in this engine, so nothing of the script could reach the head even in principle.
    QJSEngine engine;
    // The Function constructor compiles a body as a whole and returns the function without calling it; a
    // body that tries to close the function early is itself a syntax error. It is the judge of validity.
    const QJSValue compile = engine.globalObject().property(QStringLiteral("Function"));
    const QJSValue compiled = compile.callAsConstructor({QJSValue(source)});
    if (!compiled.isError() || compiled.errorType() != QJSValue::SyntaxError)
        return result;
    result.status = ScriptResult::Status::SyntaxError;
    result.message = compiled.toString();
    result.file = path;
    // Its errors carry no line of the script, so the same body is compiled once more as a program, which
    // the engine compiles whole before it runs the first statement: that statement throws, so none of the
    // script's own can run, and a syntax error comes with its line (the body starts on line 1).
    const QJSValue placed = engine.evaluate(QStringLiteral("throw 0; (function () {") + source + QStringLiteral("\n})"),
                                            QStringLiteral("syntax-check"), 1);
    if (placed.isError() && placed.errorType() == QJSValue::SyntaxError) {
        result.message = placed.toString();
        // An error at the closing line of the wrapper is at the end of the script.
        result.line = qMin(placed.property(QStringLiteral("lineNumber")).toInt(), int(source.count(u'\n')) + 1);
    }
    return result;
}

ScriptResult ScriptRunner::CheckFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        ScriptResult result;
        result.status = ScriptResult::Status::SyntaxError;
        result.message = QStringLiteral("cannot read the script: %1").arg(file.errorString());
        result.file = path;
        return result;
    }
    return CheckSyntax(QString::fromUtf8(file.readAll()), path);
}

bool ScriptRunner::overMemory()
{
    if (m_ended)
        return m_result.status == ScriptResult::Status::MemoryExceeded;
    // The watch reads the process's memory every few milliseconds anyway; a call reads it again only when
    // the latest reading is a millisecond old, so a script that sends in a tight loop does not pay four
    // system calls per command for it.
    if (!m_memoryExceeded.load() && (!m_memoryChecked.isValid() || m_memoryChecked.hasExpired(1))) {
        m_memoryChecked.start();
        if (m_memoryBound.exceeded(memoryNow()))
            m_memoryExceeded.store(true);
    }
    if (!m_memoryExceeded.load())
        return false;
    endForMemory(memoryNow());
    return true;
}

void ScriptRunner::endForMemory(const MemoryUse& now)
{
    QString message;
    if (m_memoryBound.mappedGrowth >= 0 && now.mapped - m_memoryBound.baseline.mapped > m_memoryBound.mappedGrowth
        && m_memoryBound.scriptGrowth(now) <= m_memoryBound.residentGrowth)
        message = QStringLiteral("the script used more than the script memory bound: %1 MiB, three quarters of the "
                                 "room left under the process's address-space limit")
                      .arg(m_memoryBound.mappedGrowth / (1024 * 1024));
    else
        message = QStringLiteral("the script used more than ") + BoundText(m_memoryLimitBytes);
    end(ScriptResult{ScriptResult::Status::MemoryExceeded, message, {}, 0, {}});
}

void ScriptRunner::startMemoryWatch()
{
    {
        const std::lock_guard<std::mutex> lock(m_watchMutex);
        m_watchStop = false;
    }
    const MemoryBound bound = m_memoryBound;
    const std::shared_ptr<Run> run = m_run;
    m_memoryWatch = std::thread([this, bound, run] {
        std::unique_lock<std::mutex> lock(m_watchMutex);
        while (!m_watchStop) {
            m_watchWake.wait_for(lock, std::chrono::milliseconds(kMemoryCheckIntervalMs));
            if (m_watchStop || !bound.exceeded(run->memoryNow()))
                continue;
            m_memoryExceeded.store(true);
            // A loop that only allocates never calls the API: the engine stops it between statements.
            run->interrupt();
            // A wait under way ends too (on the runner's thread, when it runs events).
            m_handOffs.post([this] {
                if (m_running && m_memoryExceeded.load()) {
                    m_waiter.interrupt();
                    interruptCall();
                }
            });
            return;
        }
    });
}

void ScriptRunner::stopMemoryWatch()
{
    if (!m_memoryWatch.joinable())
        return;
    {
        const std::lock_guard<std::mutex> lock(m_watchMutex);
        m_watchStop = true;
    }
    m_watchWake.notify_all();
    m_memoryWatch.join();
}

bool ScriptRunner::start(const QString& path, const QStringList& args)
{
    if (m_running)
        return false;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        ScriptResult result;
        result.status = ScriptResult::Status::SyntaxError;
        result.message = QStringLiteral("cannot read the script: %1").arg(file.errorString());
        result.file = path;
        // Like every end, it comes from the event loop, never from inside start().
        QMetaObject::invokeMethod(
            this, [this, result] { emit finished(result); }, Qt::QueuedConnection);
        return true;
    }
    return startSource(QString::fromUtf8(file.readAll()), path, args);
}

namespace {

// Script threads that were let go of and are still ending.
std::atomic<int> g_threadsEnding{0};

} // namespace

int ScriptRunner::ThreadsStillEnding()
{
    return g_threadsEnding.load();
}

bool ScriptRunner::startSource(const QString& source, const QString& path, const QStringList& args)
{
    if (m_running)
        return false;
    m_running = true;
    m_session.beginScript();
    m_stopRequested = false;
    m_ended = false;
    m_inCall = false;
    m_result = ScriptResult{};
    m_aborted.store(false);
    m_memoryExceeded.store(false);
    m_memoryChecked.invalidate();
    const auto run = std::make_shared<Run>();
    run->path = path;
    run->absolutePath = QFileInfo(path).absoluteFilePath();
    run->colour = m_colour;
    run->runner = this;
    {
        const std::lock_guard<std::mutex> lock(m_runMutex);
        m_run = run;
    }
    m_waiter.reset();
    m_memoryBound = MemoryBound{CurrentMemoryUse(), m_memoryLimitBytes, -1};
    if (rlimit space{}; ::getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur != RLIM_INFINITY) {
        const qint64 room = qint64(space.rlim_cur) - m_memoryBound.baseline.mapped;
        m_memoryBound.mappedGrowth = qMax<qint64>(0, room / 4 * 3);
    }
    run->memoryBound = m_memoryBound;
    startMemoryWatch();
    const std::uint64_t serial = ++m_runSerial;
    m_scriptThread = std::thread([run, source, args, serial] { RunScript(run, source, args, serial); });
    return true;
}

void ScriptRunner::Run::interrupt()
{
    const std::lock_guard<std::mutex> lock(engineMutex);
    halt = true;
    if (engine)
        engine->setInterrupted(true);
}

void ScriptRunner::RunScript(const std::shared_ptr<Run>& run, const QString& source, const QStringList& args,
                             std::uint64_t serial)
{
    // A new thread starts with no page faults of its own: what it touches from here is the script's.
    run->tid.store(int(::gettid()));
    {
        // The bridge outlives the engine, which holds it in the API's closures.
        ScriptBridge bridge(run);
        auto engine = std::make_unique<QJSEngine>();
        bridge.setEngine(engine.get());
        QJSEngine::setObjectOwnership(&bridge, QJSEngine::CppOwnership);
        {
            // A stop that came before the engine was made ends it before it runs anything.
            const std::lock_guard<std::mutex> lock(run->engineMutex);
            run->engine = engine.get();
            if (run->halt)
                run->engine->setInterrupted(true);
        }

        const QJSValue makeApi = engine->evaluate(QString::fromUtf16(kApiSource), ApiName());
        QJSValue scriptArgs = engine->newArray(uint(args.size()));
        for (qsizetype i = 0; i < args.size(); ++i)
            scriptArgs.setProperty(quint32(i), args[i]);
        const QJSValue api = makeApi.call({engine->newQObject(&bridge), scriptArgs});
        QJSValue global = engine->globalObject();
        for (const char* name : {"head", "wait", "log", "check", "args"})
            global.setProperty(QString::fromLatin1(name), api.property(QString::fromLatin1(name)));
        const QJSValue promises
            = engine->evaluate(QString::fromUtf16(kPromiseTrackerSource), ApiName()).call({engine->globalObject()});
        const QJSValue fits = engine
                                  ->evaluate(QStringLiteral("(function (bridge) { return function (bytes, what) "
                                                            "{ return bridge.fits(bytes, what); }; })"),
                                             ApiName())
                                  .call({engine->newQObject(&bridge)});
        engine->evaluate(QString::fromUtf16(kMemoryGuardSource), ApiName())
            .call({engine->globalObject(), fits, double(kMemoryAskAboveBytes)});

        QStringList trace;
        const QJSValue value = engine->evaluate(source, run->absolutePath, 1, &trace);
        if (!value.isError() && trace.isEmpty())
            RunQueuedJobs(*run, *engine, promises);
        if (value.isError() || !trace.isEmpty()) {
            // The whole file is compiled before any of it runs: a syntax error before the first call of the
            // API is the file's own, whereas one from eval() later is an exception like any other.
            const bool syntax = value.errorType() == QJSValue::SyntaxError && run->apiCalls == 0;
            ScriptResult error{syntax ? ScriptResult::Status::SyntaxError : ScriptResult::Status::Exception,
                               ShownText(value.toString()),
                               run->path,
                               0,
                               {}};
            if (!PlaceOfTrace(*run, trace, error.file, error.line)) {
                error.line = value.property(QStringLiteral("lineNumber")).toInt();
                const QString url = value.property(QStringLiteral("fileName")).toString();
                if (!url.isEmpty())
                    error.file = ShownFile(*run, url);
            }
            const std::lock_guard<std::mutex> lock(run->endMutex);
            run->error = true;
            run->errorResult = error;
        }
        {
            // Measured while the engine's heap is still there: which bound was passed is told from it.
            const std::lock_guard<std::mutex> lock(run->endMutex);
            run->memoryAtEnd = run->memoryNow();
        }
        {
            const std::lock_guard<std::mutex> lock(run->engineMutex);
            run->engine = nullptr;
        }
        // The engine's heap goes with it, before the face takes the head out of remote mode.
        engine.reset();
    }
    // What the engine left for this thread's event loop, which never runs.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    const std::lock_guard<std::mutex> lock(run->callMutex);
    run->threadDone = true;
    if (ScriptRunner* runner = run->runner)
        runner->m_handOffs.post([runner, serial] { runner->finishRun(serial); });
    else
        g_threadsEnding.fetch_sub(1);
}

void ScriptRunner::RunQueuedJobs(Run& run, QJSEngine& engine, const QJSValue& promises)
{
    // The engine posts each promise job as an event to this thread, which has no event loop of its own:
    // they run here, round after round, until a round runs no reaction (a second one is looked at, for jobs
    // of the engine's own between two reactions) or the run is ended.
    const QJSValue activity = promises.property(QStringLiteral("activity"));
    int idleRounds = 0;
    while (idleRounds < 2 && !engine.isInterrupted()) {
        const double before = activity.call().toNumber();
        QCoreApplication::sendPostedEvents();
        idleRounds = activity.call().toNumber() == before ? idleRounds + 1 : 0;
    }
    if (engine.isInterrupted())
        return;
    const QJSValue rejection = promises.property(QStringLiteral("unhandled")).call();
    if (!rejection.isObject())
        return;
    ScriptResult error{ScriptResult::Status::Exception,
                       ShownText(QStringLiteral("unhandled promise rejection: %1")
                                     .arg(rejection.property(QStringLiteral("message")).toString())),
                       run.path,
                       0,
                       {}};
    PlaceOf(run, rejection.property(QStringLiteral("stack")).toString(), error.file, error.line);
    const std::lock_guard<std::mutex> lock(run.endMutex);
    run.error = true;
    run.errorResult = error;
}

void ScriptRunner::finishRun(std::uint64_t serial)
{
    if (!m_running || serial != m_runSerial)
        return;
    // The thread has posted this as its last word, or it was let go of (then it is no longer joinable).
    if (m_scriptThread.joinable())
        m_scriptThread.join();
    stopMemoryWatch();
    std::shared_ptr<Run> run;
    {
        const std::lock_guard<std::mutex> lock(m_runMutex);
        run = std::exchange(m_run, nullptr);
    }
    bool threadError = false;
    ScriptResult threadErrorResult;
    MemoryUse memoryAtEnd;
    if (run) {
        const std::lock_guard<std::mutex> lock(run->endMutex);
        threadError = run->error;
        threadErrorResult = run->errorResult;
        memoryAtEnd = run->memoryAtEnd;
    }
    bool refused = false;
    ScriptResult refusal;
    if (run) {
        const std::lock_guard<std::mutex> lock(run->endMutex);
        refused = run->refused;
        refusal = run->refusal;
    }
    if (!m_ended && refused)
        end(refusal);
    if (!m_ended && m_memoryExceeded.load())
        endForMemory(memoryAtEnd.resident == 0 && memoryAtEnd.mapped == 0 ? CurrentMemoryUse() : memoryAtEnd);
    if (!m_ended && m_aborted.load())
        end(ScriptResult{ScriptResult::Status::Stopped, QStringLiteral("the script was ended"), {}, 0, {}});
    if (!m_ended && threadError)
        end(threadErrorResult);
    const ScriptResult result = m_result;
    m_running = false;
    m_inCall = false;
    m_interruptCall = nullptr;
    m_session.endScript();
    emit finished(result);
}

void ScriptRunner::letGoOfRun()
{
    // A call of the API that is under way returns at once (its wait is refused), and none reaches the
    // runner after this; the thread ends when its JavaScript does, with nothing more to say.
    m_waiter.interrupt();
    interruptCall();
    m_waiter.refuseHandOffs();
    std::shared_ptr<Run> run;
    {
        const std::lock_guard<std::mutex> lock(m_runMutex);
        run = m_run;
    }
    if (run) {
        const std::lock_guard<std::mutex> lock(run->callMutex);
        run->runner = nullptr;
        // A thread that has said its last word is only returning: finishRun() joins it.
        if (!run->threadDone && m_scriptThread.joinable()) {
            g_threadsEnding.fetch_add(1);
            m_scriptThread.detach();
        }
    }
    finishRun(m_runSerial);
}

void ScriptRunner::stop()
{
    if (!m_running)
        return;
    m_stopRequested = true;
    m_waiter.endPause();
    // JavaScript between calls (a loop that calls nothing, a long sort) is ended where it is; a reply
    // that is awaited is awaited to its end first.
    if (!m_inCall && !m_ended) {
        end(ScriptResult{ScriptResult::Status::Stopped, QStringLiteral("the script was stopped"), {}, 0, {}});
        letGoOfRun();
    }
}

void ScriptRunner::abort()
{
    if (!m_running)
        return;
    interruptJavaScript();
    letGoOfRun();
}

void ScriptRunner::interruptJavaScript()
{
    m_aborted.store(true);
    const std::lock_guard<std::mutex> lock(m_runMutex);
    if (m_run)
        m_run->interrupt();
}

void ScriptRunner::end(const ScriptResult& result)
{
    if (m_ended)
        return;
    m_ended = true;
    m_result = result;
    const std::lock_guard<std::mutex> lock(m_runMutex);
    if (m_run)
        m_run->interrupt();
}

bool ScriptRunner::maySend(const QString& what)
{
    if (m_ended)
        return false;
    if (overMemory())
        return false;
    if (m_stopRequested || m_aborted.load()) {
        end(ScriptResult{ScriptResult::Status::Stopped, QStringLiteral("the script was stopped"), {}, 0, {}});
        return false;
    }
    if (!m_session.isConnected()) {
        const QString why = m_session.lostReason().isEmpty() ? QStringLiteral("there is no connection to the head")
                                                             : m_session.lostReason();
        end(ScriptResult{ScriptResult::Status::ConnectionLost, why, {}, 0, what});
        return false;
    }
    return true;
}

bool ScriptRunner::onSessionThread(const std::function<void()>& work)
{
    return m_waiter.call(work);
}

ScriptRunner::CallSeen ScriptRunner::runCommand(const QString& what, const HeadRequest& request,
                                                const QString& shownName)
{
    // Shared with the session's thread, which may still hold it when a run is ended under it.
    const auto seen = std::make_shared<CallSeen>();
    m_waiter.handOff([this, seen, what, request, shownName](const ReplyWaiter::Finish& finish) {
        const bool cleanliness = request.operation == HeadOperation::Cleanliness;
        if (cleanliness && m_session.cleanInProgress()) {
            seen->busy = true;
            finish(ReplyWaiter::Outcome::Done);
            return;
        }
        if (!maySend(what)) {
            finish(ReplyWaiter::Outcome::Done);
            return;
        }
        if (!shownName.isEmpty()) {
            seen->refusal = CheckHeadArgument(request.operation, request.argument, m_session.commandList(), shownName);
            if (!seen->refusal.isEmpty()) {
                seen->proceed = true;
                finish(ReplyWaiter::Outcome::Done);
                return;
            }
        }
        m_inCall = true;
        // Whether the test ran all nine steps is the session's to say, as it ends the sequence.
        const auto completed = std::make_shared<bool>(false);
        const auto watch = std::make_shared<QMetaObject::Connection>();
        if (cleanliness)
            *watch = connect(&m_session, &Session::cleanlinessFinished, this,
                             [completed](bool done) { *completed = done; });
        // Answered once: by the command's end, or by an interrupt before it.
        const auto answered = std::make_shared<bool>(false);
        m_interruptCall = [this, seen, what, finish, answered, watch] {
            *answered = true;
            disconnect(*watch);
            m_inCall = false;
            seen->proceed = finishWait(ReplyWaiter::Outcome::Interrupted, what, [] {});
            finish(ReplyWaiter::Outcome::Interrupted);
        };
        const CommandReply reply = m_session.run(request, m_replyTimeoutMs);
        reply.onFinished(this, [this, seen, what, finish, answered, watch, completed](const CommandResult& result) {
            if (std::exchange(*answered, true))
                return;
            disconnect(*watch);
            m_interruptCall = nullptr;
            m_inCall = false;
            seen->completed = *completed;
            seen->proceed = finishCommand(result, what, *seen);
            finish(ReplyWaiter::Outcome::Done);
        });
    });
    return *seen;
}

bool ScriptRunner::finishCommand(const CommandResult& result, const QString& what, CallSeen& seen)
{
    // A cleanliness step that got no reply is named as the user knows it.
    const QString command = result.step.startsWith(u"step ") && result.request.operation == HeadOperation::Cleanliness
        ? QStringLiteral("cleanliness ") + result.step
        : what;
    ReplyWaiter::Outcome outcome = ReplyWaiter::Outcome::Done;
    switch (result.outcome) {
    case CommandResult::Outcome::Done:
        break;
    case CommandResult::Outcome::TimedOut:
        outcome = ReplyWaiter::Outcome::TimedOut;
        break;
    case CommandResult::Outcome::ConnectionEnded:
    case CommandResult::Outcome::SendFailed:
        outcome = ReplyWaiter::Outcome::ConnectionLost;
        break;
    case CommandResult::Outcome::Refused:
        // Its argument was checked: the head could not take it (the close pause, a full queue).
        if (overMemory())
            return false;
        end(ScriptResult{ScriptResult::Status::ConnectionLost,
                         QStringLiteral("%1 was not sent: %2").arg(command, result.reason),
                         {},
                         0,
                         command});
        return false;
    }
    return finishWait(outcome, command, [&] {
        const qint64 roundTrip = result.exchanges.isEmpty() ? -1 : result.exchanges.last().roundTripMs();
        seen.reply = ReplySeen{result.lastReply(), roundTrip, result.reading, result.readingReply};
    });
}

void ScriptRunner::interruptCall()
{
    if (const std::function<void()> interrupt = std::exchange(m_interruptCall, nullptr))
        interrupt();
}

bool ScriptRunner::finishWait(ReplyWaiter::Outcome outcome, const QString& what, const std::function<void()>& take)
{
    // The watch interrupts a wait when the bound is passed: that is the reason, not a stop.
    if (overMemory())
        return false;
    switch (outcome) {
    case ReplyWaiter::Outcome::Done:
        take();
        break;
    case ReplyWaiter::Outcome::TimedOut:
        end(ScriptResult{ScriptResult::Status::NoReply,
                         WaitOutcomeMessage(outcome, what, m_replyTimeoutMs, m_session.lostReason()),
                         {},
                         0,
                         what});
        return false;
    case ReplyWaiter::Outcome::ConnectionLost:
        end(ScriptResult{ScriptResult::Status::ConnectionLost,
                         WaitOutcomeMessage(outcome, what, m_replyTimeoutMs, m_session.lostReason()),
                         {},
                         0,
                         what});
        return false;
    case ReplyWaiter::Outcome::Interrupted:
        end(ScriptResult{ScriptResult::Status::Stopped, QStringLiteral("the script was ended"), {}, 0, what});
        return false;
    }
    // The reply that was awaited has come; a stop asked for meanwhile ends the script here.
    if (m_stopRequested) {
        end(ScriptResult{ScriptResult::Status::Stopped, QStringLiteral("the script was stopped"), {}, 0, {}});
        return false;
    }
    return !m_ended;
}

bool ScriptRunner::pause(int ms)
{
    const auto seen = std::make_shared<CallSeen>();
    m_waiter.handOff([this, seen, ms](const ReplyWaiter::Finish& finish) {
        if (m_ended || overMemory()) {
            finish(ReplyWaiter::Outcome::Done);
            return;
        }
        if (m_stopRequested || m_aborted.load()) {
            end(ScriptResult{ScriptResult::Status::Stopped, QStringLiteral("the script was stopped"), {}, 0, {}});
            finish(ReplyWaiter::Outcome::Done);
            return;
        }
        m_waiter.startPause(ms, [this, seen, ms, finish](ReplyWaiter::Outcome outcome) {
            seen->proceed = finishWait(outcome, QStringLiteral("wait(%1)").arg(ms), [] {});
            finish(outcome);
        });
    });
    return seen->proceed;
}

void ScriptRunner::log(const QString& text)
{
    const QString shown = ShownText(text);
    onSessionThread([&] {
        if (!m_ended)
            emit logged(shown);
    });
}

QString ScriptRunner::ShownText(const QString& text)
{
    if (text.size() <= kShownTextChars)
        return text;
    return text.left(kShownTextChars)
        + QStringLiteral("\u2026 (cut to %1 of %2 characters)").arg(kShownTextChars).arg(text.size());
}

void ScriptRunner::failCheck(const QString& message, const QString& stack)
{
    std::shared_ptr<Run> run;
    {
        const std::lock_guard<std::mutex> lock(m_runMutex);
        run = m_run;
    }
    if (!run)
        return;
    ScriptResult result{ScriptResult::Status::CheckFailed, ShownText(message), run->path, 0, {}};
    PlaceOf(*run, stack, result.file, result.line);
    onSessionThread([&] {
        if (m_ended)
            return;
        emit checkFailed(result.message, result.file, result.line);
        end(result);
    });
}

QString ScriptRunner::ShownFile(const Run& run, const QString& url)
{
    const QString local = QUrl(url).toLocalFile();
    if (local.isEmpty() || local == run.absolutePath)
        return run.path;
    return local;
}

// Error().stack lines read "function@url:line"; the first frame outside the API is the script's call.
bool ScriptRunner::PlaceOf(const Run& run, const QString& stack, QString& file, int& line)
{
    for (const QString& frame : stack.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const qsizetype at = frame.indexOf(QLatin1Char('@'));
        const qsizetype colon = frame.lastIndexOf(QLatin1Char(':'));
        if (at < 0 || colon <= at)
            continue;
        const QString url = frame.mid(at + 1, colon - at - 1);
        if (QUrl(url).path() == ApiName())
            continue;
        file = ShownFile(run, url);
        line = frame.mid(colon + 1).toInt();
        return true;
    }
    return false;
}

// An exception's trace lines read "function:line:column:url".
bool ScriptRunner::PlaceOfTrace(const Run& run, const QStringList& trace, QString& file, int& line)
{
    for (const QString& frame : trace) {
        const QStringList parts = frame.split(QLatin1Char(':'));
        if (parts.size() < 4)
            continue;
        const QString url = parts.mid(3).join(QLatin1Char(':'));
        if (QUrl(url).path() == ApiName())
            continue;
        file = ShownFile(run, url);
        line = parts[1].toInt();
        return true;
    }
    return false;
}

} // namespace drav
