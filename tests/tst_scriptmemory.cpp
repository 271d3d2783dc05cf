// SPDX-License-Identifier: MIT
// The script memory bound as a script meets it: growth of the process that is not the script's (the
// window's log, another thread) never ends a script, and a single native call that asks for more than is
// left under the bound (a typed array, a buffer, a long string or array) is refused before anything is
// allocated, so that the process's peak stays near the bound. Within the bound the wrapped constructors
// and string functions behave as the language's own.
#include "support/EngineFixture.h"
#include "tests/support/SessionProbe.h"

#include "engine/Session.h"
#include "engine/script/ScriptRunner.h"

#include <QFile>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

using drav::ScriptResult;
using Status = drav::ScriptResult::Status;

Q_DECLARE_METATYPE(Status)

namespace {

constexpr qint64 kMiB = 1024 * 1024;

// What a sanitizer adds to the resident memory of a process that makes a script engine: AddressSanitizer
// keeps freed blocks in a quarantine, ThreadSanitizer keeps shadow memory for every byte touched.
#if defined(__SANITIZE_ADDRESS__)
constexpr qint64 kSanitizerSlack = 512 * kMiB;
#elif defined(__SANITIZE_THREAD__)
constexpr qint64 kSanitizerSlack = 1024 * kMiB;
#else
constexpr qint64 kSanitizerSlack = 0;
#endif

// A field of /proc/self/status in bytes (VmRSS, VmHWM); -1 when it cannot be read.
qint64 statusBytes(const char* field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray name = QByteArray(field) + ':';
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(name))
            return line.mid(name.size()).trimmed().split(' ').value(0).toLongLong() * 1024;
    return -1;
}

// Sets the process's peak resident memory back to what it holds now, so that VmHWM afterwards is the
// peak of what comes next.
bool resetPeak()
{
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    return refs.open(QIODevice::WriteOnly) && refs.write("5") == 1;
}

struct ConnectedSession {
    ConnectedSession()
    {
        session.timings = fastTimings();
        session.setRemoteModeOnConnect(false);
        session.initCommandList();
    }
    bool connect()
    {
        QSignalSpy connected(&session, &drav::Session::headConnected);
        session.connectToHead(QStringLiteral("127.0.0.1"), fixture.port);
        return connected.wait(10000) || connected.count() == 1;
    }
    HeadFixture fixture;
    drav::Session session;
};

ScriptResult runToEnd(drav::ScriptRunner& runner, const QString& source, const std::function<void()>& meanwhile = {})
{
    std::optional<ScriptResult> ended;
    const QMetaObject::Connection watch = QObject::connect(&runner, &drav::ScriptRunner::finished, &runner,
                                                           [&](const ScriptResult& result) { ended = result; });
    if (runner.startSource(source, QStringLiteral("memory.js"))) {
        if (meanwhile)
            meanwhile();
        (void)QTest::qWaitFor([&] { return ended.has_value(); }, 60000);
    }
    QObject::disconnect(watch);
    return ended.value_or(ScriptResult{Status::Exception, QStringLiteral("the script did not end"), {}, 0, {}});
}

// Memory that the test itself takes and touches, as the window's log does when its journal cannot be written.
struct Ballast {
    explicit Ballast(qint64 bytes) : size(size_t(bytes)) {}
    ~Ballast() { std::free(block); }
    void take()
    {
        block = static_cast<char*>(std::malloc(size));
        if (block)
            std::memset(block, 0x5a, size);
    }
    size_t size;
    char* block = nullptr;
};

} // namespace

class TestScriptMemory : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void othersGrowthIsNotTheScripts_data();
    void othersGrowthIsNotTheScripts();
    void hugeAllocationsAreRefused_data();
    void hugeAllocationsAreRefused();
    void withinTheBoundAsBefore_data();
    void withinTheBoundAsBefore();
};

void TestScriptMemory::initTestCase()
{
    keepJournalsOutOfHome();
    QVERIFY2(statusBytes("VmHWM") > 0, "no VmHWM in /proc/self/status");
}

// --- Growth outside the script ---

void TestScriptMemory::othersGrowthIsNotTheScripts_data()
{
    QTest::addColumn<bool>("otherThread"); // false: the session's own thread, as the window's log grows
    QTest::newRow("the session's thread grows") << false;
    QTest::newRow("another thread grows") << true;
}

void TestScriptMemory::othersGrowthIsNotTheScripts()
{
    QFETCH(bool, otherThread);
    ConnectedSession head;
    QVERIFY(head.connect());
    drav::ScriptRunner runner(head.session);
    const qint64 bound = 64 * kMiB;
    runner.setMemoryLimitBytes(bound);
    QStringList lines;
    connect(&runner, &drav::ScriptRunner::logged, this, [&](const QString& text) { lines << text; });

    // Well past the bound, while the script does nothing but wait.
    Ballast ballast(bound * 5 / 2);
    const qint64 before = statusBytes("VmRSS");
    qint64 grown = 0;
    const ScriptResult result = runToEnd(runner, QStringLiteral("wait(1000);\nlog('woke');\n"), [&] {
        QTest::qWait(100);
        if (otherThread)
            std::thread([&] { ballast.take(); }).join();
        else
            ballast.take();
        grown = statusBytes("VmRSS") - before;
    });
    QVERIFY(ballast.block);
    qInfo("the process grew by %lld MiB outside the script", grown / kMiB);
    QVERIFY2(grown > bound, "the test did not grow the process past the bound");
    QVERIFY2(result.status == Status::Done, qPrintable(result.message));
    QCOMPARE(lines, QStringList{QStringLiteral("woke")});
}

// --- Single native calls that ask for more than the bound ---

void TestScriptMemory::hugeAllocationsAreRefused_data()
{
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("what"); // named in the message

    QTest::newRow("a filled Uint8Array of 3e9") << QStringLiteral("new Uint8Array(3e9).fill(1);") << "Uint8Array";
    QTest::newRow("a Float64Array of 1e9") << QStringLiteral("var a = new Float64Array(1e9);") << "Float64Array";
    QTest::newRow("an ArrayBuffer of 2e9") << QStringLiteral("var b = new ArrayBuffer(2e9);") << "ArrayBuffer";
    QTest::newRow("a length as a text") << QStringLiteral("var b = new ArrayBuffer('2e9');") << "ArrayBuffer";
    QTest::newRow("repeat") << QStringLiteral("var s = 'x'.repeat(1e9);") << "repeat";
    QTest::newRow("repeat of a longer text") << QStringLiteral("var s = 'abcd'.repeat(4e7);") << "repeat";
    QTest::newRow("padStart") << QStringLiteral("var s = 'x'.padStart(1e9);") << "padStart";
    QTest::newRow("padEnd") << QStringLiteral("var s = 'x'.padEnd(1e9, 'ab');") << "padEnd";
    QTest::newRow("an Array of 5e8, filled") << QStringLiteral("var a = new Array(5e8).fill(0);") << "Array";
    QTest::newRow("Array called without new") << QStringLiteral("var a = Array(5e8);") << "Array";
    QTest::newRow("Array.from a long array-like") << QStringLiteral("var a = Array.from({length: 5e8});") << "Array";
    QTest::newRow("a typed array from a long array-like")
        << QStringLiteral("var a = new Float64Array({length: 1e9});") << "Float64Array";
    QTest::newRow("from() of a typed array") << QStringLiteral("var a = Uint8Array.from({length: 1e9});") << "Array";
    QTest::newRow("a SharedArrayBuffer of 2e9")
        << QStringLiteral("var b = new SharedArrayBuffer(2e9);") << "SharedArrayBuffer";
    QTest::newRow("a wider copy of a typed array")
        << QStringLiteral("var small = new Uint8Array(40 * 1024 * 1024);\nvar wide = new Float64Array(small);")
        << "Float64Array";
    // The script cannot reach the language's own constructors around the check.
    QTest::newRow("the constructor of an instance")
        << QStringLiteral("var C = new Uint8Array(1).constructor;\nnew C(3e9);") << "Uint8Array";
    QTest::newRow("the constructor of the prototype")
        << QStringLiteral("new ArrayBuffer.prototype.constructor(2e9);") << "ArrayBuffer";
    QTest::newRow("the constructor of an array literal") << QStringLiteral("new [].constructor(5e8);") << "Array";
    QTest::newRow("a subclass") << QStringLiteral("class Big extends Uint8Array {}\nnew Big(3e9);") << "Uint8Array";
    QTest::newRow("Reflect.construct") << QStringLiteral("Reflect.construct(Float64Array, [1e9]);") << "Float64Array";
    // What is left counts, not the whole bound: 200 MiB held, then 100 MiB more asked for.
    QTest::newRow("more than the room left") << QStringLiteral(
        "var keep = new Float64Array(25 * 1024 * 1024).fill(1);\nvar more = new Uint8Array(100 * 1024 * "
        "1024);") << "Uint8Array";
    QTest::newRow("the refusal caught, then a loop")
        << QStringLiteral("try { new Uint8Array(3e9); } catch (e) {}\nfor (;;) {}") << "Uint8Array";
}

void TestScriptMemory::hugeAllocationsAreRefused()
{
    QFETCH(QString, source);
    QFETCH(QString, what);
    ConnectedSession head;
    QVERIFY(head.connect());
    drav::ScriptRunner runner(head.session);
    const qint64 bound = drav::ScriptRunner::kDefaultMemoryLimitMiB * kMiB;
    runner.setMemoryLimitBytes(bound);

    const qint64 before = statusBytes("VmRSS");
    QVERIFY(resetPeak());
    const ScriptResult result = runToEnd(runner, source);
    const qint64 peakGrowth = statusBytes("VmHWM") - before;
    qInfo("peak growth of the process: %lld MiB", peakGrowth / kMiB);

    QCOMPARE(result.status, Status::MemoryExceeded);
    QVERIFY2(result.message.startsWith(QStringLiteral("the script asked for ")), qPrintable(result.message));
    QVERIFY2(result.message.contains(what), qPrintable(result.message));
    QVERIFY2(result.message.endsWith(QStringLiteral("the script memory bound of 256 MiB")), qPrintable(result.message));
    // Refused before allocating: the peak stays under the bound, and far under it for a script that held
    // nothing before (the wider copy's source takes 40 MiB).
    const qint64 held = source.startsWith(QStringLiteral("var keep")) ? 200 * kMiB : 40 * kMiB;
    QVERIFY2(peakGrowth < held + 32 * kMiB + kSanitizerSlack, qPrintable(QString::number(peakGrowth / kMiB)));
    QCOMPARE(drav::SessionProbe(head.session).unansweredFrames(), 0);
}

// --- Within the bound, the wrapped functions are the language's own ---

void TestScriptMemory::withinTheBoundAsBefore_data()
{
    QTest::addColumn<QString>("source");

    QTest::newRow("50 MiB of typed arrays, texts and arrays")
        << QStringLiteral("var f = new Float64Array(3 * 1024 * 1024).fill(1.5);\n"
                          "var s = 'ab'.repeat(3 * 1024 * 1024);\n"
                          "var b = new ArrayBuffer(8 * 1024 * 1024);\n"
                          "var a = new Array(1024 * 1024).fill(7);\n"
                          "var p = 'x'.padStart(2 * 1024 * 1024, '-');\n"
                          "check(f[12345] === 1.5 && f.length === 3 * 1024 * 1024, 'typed array');\n"
                          "check(s.length === 6 * 1024 * 1024 && s.slice(-2) === 'ab', 'repeat');\n"
                          "check(b.byteLength === 8 * 1024 * 1024, 'buffer');\n"
                          "check(a.length === 1024 * 1024 && a[99] === 7, 'array');\n"
                          "check(p.length === 2 * 1024 * 1024 && p[0] === '-' && p.slice(-1) === 'x', 'pad');\n"
                          "head.send('M1');\n");
    QTest::newRow("typed arrays") << QStringLiteral(
        "var t = new Uint8Array([1, 2, 300]);\n"
        "check(t.length === 3 && t[2] === 44, 'from an array');\n"
        "check(new Float32Array({length: 2, 0: 0.5, 1: 2}).join() === '0.5,2', 'array-like');\n"
        "var buffer = new ArrayBuffer(8);\n"
        "var view = new Uint8Array(buffer, 2, 3);\n"
        "check(view.length === 3 && view.buffer === buffer, 'a view');\n"
        "check(new Float64Array(t)[2] === 44, 'from a typed array');\n"
        "check(t instanceof Uint8Array && t.constructor === Uint8Array, 'constructor');\n"
        "check(Object.getPrototypeOf(t) === Uint8Array.prototype, 'prototype');\n"
        "check(Uint8Array.BYTES_PER_ELEMENT === 1 && Float64Array.BYTES_PER_ELEMENT === 8, "
        "'sizes');\n"
        "check(Uint8Array.name === 'Uint8Array' && ArrayBuffer.name === 'ArrayBuffer', 'names');\n"
        "check(Uint8Array.from([1, 2]).length === 2 && Uint8Array.of(5)[0] === 5, 'from, of');\n"
        "check(Float32Array.from([1, 2], function (v) { return v / 4; })[1] === 0.5, 'mapped');\n"
        "check(Uint8Array.from(new Set([3, 4]))[1] === 4, 'from an iterable');\n"
        "check(t.slice(1)[0] === 2 && t.map(function (v) { return v + 1; })[0] === 2, 'slice');\n"
        "check(ArrayBuffer.isView(t) && buffer.slice(4).byteLength === 4, 'buffer functions');\n"
        "class U extends Uint8Array {}\n"
        "var u = new U(4);\n"
        "check(u instanceof U && u instanceof Uint8Array && u.length === 4, 'subclass');\n"
        "var threw = false;\n"
        "try { Uint8Array(3); } catch (e) { threw = e instanceof TypeError; }\n"
        "check(threw, 'called without new');\n"
        "threw = false;\n"
        "try { new Uint8Array(-1); } catch (e) { threw = e instanceof RangeError; }\n"
        "check(threw, 'a negative length');\n");
    QTest::newRow("arrays and texts") << QStringLiteral(
        "check(Array(3).length === 3 && new Array(3).length === 3, 'a length');\n"
        "check(Array(1, 2).length === 2 && Array(1, 2)[1] === 2, 'elements');\n"
        "check(new Array('5').length === 1 && new Array('5')[0] === '5', 'one text');\n"
        "check([] instanceof Array && Array.isArray(Array(2)), 'isArray');\n"
        "check([].constructor === Array && Array.prototype.constructor === Array, 'constructor');\n"
        "check(Array.from({length: 3}).length === 3 && Array.of(7)[0] === 7, 'from, of');\n"
        "class A extends Array {}\n"
        "check(new A(2).length === 2 && new A() instanceof A, 'subclass');\n"
        "check('ab'.repeat(3) === 'ababab' && 'ab'.repeat(0) === '', 'repeat');\n"
        "check('5'.padStart(3, '0') === '005' && '5'.padEnd(3, '-') === '5--', 'pad');\n"
        "check(String.prototype.repeat.call(12, 2) === '1212', 'repeat of a number');\n"
        "var threw = 0;\n"
        "try { 'x'.repeat(-1); } catch (e) { threw += e instanceof RangeError; }\n"
        "try { new Array(-1); } catch (e) { threw += e instanceof RangeError; }\n"
        "try { new Array(2.5); } catch (e) { threw += e instanceof RangeError; }\n"
        "try { String.prototype.repeat.call(null, 2); } catch (e) { threw += e instanceof "
        "TypeError; }\n"
        "check(threw === 4, 'the language\\'s own errors: ' + threw);\n");
    // A script that lies about a size gets the size it said first; nothing huge is allocated.
    QTest::newRow("a size that changes on the second look")
        << QStringLiteral("var n = 0;\n"
                          "var b = new ArrayBuffer({valueOf: function () { return n++ ? 3e9 : 16; }});\n"
                          "check(b.byteLength === 16, 'buffer ' + b.byteLength);\n"
                          "var k = 0;\n"
                          "var f = new Float64Array({get length() { return k++ ? 1e9 : 2; }});\n"
                          "check(f.length === 2, 'typed array ' + f.length);\n"
                          "var r = 0;\n"
                          "var s = 'x'.repeat({valueOf: function () { return r++ ? 1e9 : 3; }});\n"
                          "check(s === 'xxx', 'repeat ' + s.length);\n");
}

void TestScriptMemory::withinTheBoundAsBefore()
{
    QFETCH(QString, source);
    ConnectedSession head;
    QVERIFY(head.connect());
    drav::ScriptRunner runner(head.session);
    runner.setMemoryLimitBytes(drav::ScriptRunner::kDefaultMemoryLimitMiB * kMiB);
    const qint64 before = statusBytes("VmRSS");
    QVERIFY(resetPeak());
    const ScriptResult result = runToEnd(runner, source);
    QVERIFY2(
        result.status == Status::Done,
        qPrintable(QStringLiteral("%1: %2 (line %3)").arg(int(result.status)).arg(result.message).arg(result.line)));
    QVERIFY(statusBytes("VmHWM") - before < drav::ScriptRunner::kDefaultMemoryLimitMiB * kMiB + kSanitizerSlack);
}

QTEST_GUILESS_MAIN(TestScriptMemory)
#include "tst_scriptmemory.moc"
