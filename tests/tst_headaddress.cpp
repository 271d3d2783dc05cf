// SPDX-License-Identifier: MIT
// Heads reached by host name and over IPv6: the address forms drav and the gateway read, and the
// engine's connect, which looks names up without holding its thread and tries each address in turn.
#include "Ipv6Relay.h"
#include "engine/HeadAddress.h"
#include "engine/HeadLink.h"
#include "engine/Session.h"
#include "support/EngineFixture.h"

#include <QSignalSpy>
#include <QTest>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

using drav::HeadEndpoint;
using drav::HeadLink;
using drav::Session;

namespace {

// A port on 127.0.0.1 where nothing listens (it was free a moment ago).
int closedPort()
{
    // The system has just handed out this port for the listener, so no other socket holds it, and
    // closing the listener leaves it with nobody to answer. A connect to it on loopback is then
    // refused at once instead of running into a timeout.
    const drav::sim::LoopbackListener listener = drav::sim::ListenOnLoopback(1);
    ::close(listener.fd);
    return listener.port;
}

// Hands HeadLink a ready socket address, so a test decides which addresses are tried and in which
// order, with no name look-up in between.
HeadEndpoint ipv4Endpoint(int port)
{
    HeadEndpoint endpoint;
    auto* address = reinterpret_cast<sockaddr_in*>(&endpoint.address);
    address->sin_family = AF_INET;
    // Address and port both go in network byte order, hence htonl and htons; left in host order, a
    // little-endian machine would connect to another address and port.
    address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address->sin_port = htons(quint16(port));
    // The length has to match the family written above, because one storage serves both families
    // and an IPv6 address takes more of it than an IPv4 one.
    endpoint.length = sizeof(sockaddr_in);
    return endpoint;
}

HeadEndpoint ipv6Endpoint(int port)
{
    HeadEndpoint endpoint;
    auto* address = reinterpret_cast<sockaddr_in6*>(&endpoint.address);
    address->sin6_family = AF_INET6;
    // Unlike INADDR_LOOPBACK, in6addr_loopback is already in network byte order and is copied as
    // it is.
    address->sin6_addr = in6addr_loopback;
    address->sin6_port = htons(quint16(port));
    endpoint.length = sizeof(sockaddr_in6);
    return endpoint;
}

// What the first `size` bytes on a connection accepted from `listener` were, within a few seconds.
QByteArray firstBytes(int listener, qsizetype size)
{
    // accept4 would block for good if no connection came, so poll waits first. On a timeout the
    // empty result makes the caller's comparison fail instead of hanging the test.
    pollfd waitAccept{listener, POLLIN, 0};
    if (::poll(&waitAccept, 1, 5000) != 1)
        return {};
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    QByteArray bytes;
    // TCP keeps no message borders, so a frame may arrive in pieces; reading goes on until enough
    // bytes are there. The loop is also skipped when accept4 failed and fd is negative.
    while (fd >= 0 && bytes.size() < size) {
        pollfd readable{fd, POLLIN, 0};
        char buffer[256];
        // A wait that times out counts as -1, like a failed read, and 0 means the peer closed;
        // each ends the loop with the bytes collected so far. The 5 seconds hold for one wait, not
        // for the whole call.
        const ssize_t got = ::poll(&readable, 1, 5000) == 1 ? ::read(fd, buffer, sizeof buffer) : -1;
        if (got <= 0)
            break;
        // One read takes up to 256 bytes, so the result can be longer than `size`. A caller that
        // compares the whole array therefore also notices extra bytes that came with the last
        // read.
        bytes.append(buffer, got);
    }
    if (fd >= 0)
        ::close(fd);
    return bytes;
}

// The remote-mode frame a new session sends first: sequence digit 1, checksum 01B3.
const QByteArray kRemoteModeOn("\x01"
                               "0051+000101B3");

} // namespace

// Qt Test pairs the slots by name: X_data fills a table, and X runs once for each of its rows,
// fetching the columns by the names given there. A column renamed in one place must be renamed in
// the other.
class TestHeadAddress : public QObject {
    Q_OBJECT
private slots:
    void parse_data();
    void parse();
    void hostForms_data();
    void hostForms();
    void sessionConnectsByNameOrIpv6_data();
    void sessionConnectsByNameOrIpv6();
    void nameThatDoesNotResolveFailsLikeAConnect();
    void lookupEndsWithTheAttempt();
    void addressesAreTriedInTurn_data();
    void addressesAreTriedInTurn();
};

// --- What drav's --head reads ---

void TestHeadAddress::parse_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("host"); // empty: refused
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("why"); // the reason given when refused

    // Rows without a port expect 10001, the default that parse() passes in. Refused rows leave the
    // host empty and the port 0, and there only the reason is compared.
    QTest::newRow("IPv4 and port") << QStringLiteral("10.0.0.7:10002") << QStringLiteral("10.0.0.7") << 10002
                                   << QString();
    QTest::newRow("IPv4, default port") << QStringLiteral("10.0.0.7") << QStringLiteral("10.0.0.7") << 10001
                                        << QString();
    QTest::newRow("host name and port") << QStringLiteral("head-7.line2.plant:4000")
                                        << QStringLiteral("head-7.line2.plant") << 4000 << QString();
    QTest::newRow("single-label name") << QStringLiteral("localhost") << QStringLiteral("localhost") << 10001
                                       << QString();
    QTest::newRow("IPv6 in brackets and port")
        << QStringLiteral("[fe80::1:2]:10005") << QStringLiteral("fe80::1:2") << 10005 << QString();
    QTest::newRow("IPv6 in brackets, default port")
        << QStringLiteral("[::1]") << QStringLiteral("::1") << 10001 << QString();
    // Without brackets there is no telling a port from a last group, so the whole text is the
    // address and the port stays at the default.
    QTest::newRow("bare IPv6 takes no port")
        << QStringLiteral("2001:db8::7") << QStringLiteral("2001:db8::7") << 10001 << QString();
    // Made of digits and dots, this could pass for a host name by its characters alone. It has to
    // be refused as one too, or a mistyped IPv4 address would end up in a name look-up.
    QTest::newRow("IPv4 out of range") << QStringLiteral("10.0.0.256") << QString() << 0
                                       << QStringLiteral(
                                              "\"10.0.0.256\" is neither a host name nor an IPv4 or IPv6 address");
    // The port is split off before the host is judged, so the reason quotes "head 7" and not "head
    // 7:1".
    QTest::newRow("blank in a name") << QStringLiteral("head 7:1") << QString() << 0
                                     << QStringLiteral("\"head 7\" is neither a host name nor an IPv4 or IPv6 address");
    QTest::newRow("label ends in a hyphen")
        << QStringLiteral("head-.plant") << QString() << 0
        << QStringLiteral("\"head-.plant\" is neither a host name nor an IPv4 or IPv6 address");
    QTest::newRow("empty host") << QStringLiteral(":10001") << QString() << 0
                                << QStringLiteral("\"\" is neither a host name nor an IPv4 or IPv6 address");
    // DNS allows at most 63 characters in a label; this one is a single character over.
    QTest::newRow("label of 64 characters") << QString(64, u'a') + QStringLiteral(".plant") << QString() << 0
                                            << QStringLiteral("\"%1.plant\" is neither a host name nor an IPv4 or "
                                                              "IPv6 address")
                                                   .arg(QString(64, u'a'));
    // An IPv6 group has at most four hex digits, so the five of 10001 cannot be a group and the
    // text is refused. With a four-digit port, such as ::1:4000, the same form would be a valid
    // address.
    QTest::newRow("IPv6 and port without brackets")
        << QStringLiteral("::1:10001") << QString() << 0
        << QStringLiteral("\"::1:10001\" is not an IPv6 address (write an IPv6 address with a port as [ADDRESS]:PORT)");
    QTest::newRow("brackets around no IPv6 address")
        << QStringLiteral("[10.0.0.7]:1") << QString() << 0 << QStringLiteral("\"10.0.0.7\" is not an IPv6 address");
    QTest::newRow("no closing bracket") << QStringLiteral("[::1:10001") << QString() << 0
                                        << QStringLiteral("\"[::1:10001\" has no \"]\" after the IPv6 address");
    QTest::newRow("text after the bracket") << QStringLiteral("[::1]10001") << QString() << 0
                                            << QStringLiteral("\"[::1]10001\": only \":PORT\" may follow \"]\"");
    QTest::newRow("port 0") << QStringLiteral("head:0") << QString() << 0
                            << QStringLiteral("the port must be a number from 1 to 65535; \"0\" is not");
    // 65535 is the largest value of a 16-bit port. One more would wrap to 0 if it were cut down to
    // 16 bits instead of refused.
    QTest::newRow("port 65536 after IPv6")
        << QStringLiteral("[::1]:65536") << QString() << 0
        << QStringLiteral("the port must be a number from 1 to 65535; \"65536\" is not");
    QTest::newRow("port not a number") << QStringLiteral("head:http") << QString() << 0
                                       << QStringLiteral("the port must be a number from 1 to 65535; \"http\" is not");
}

void TestHeadAddress::parse()
{
    QFETCH(QString, text);
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(QString, why);

    QString reason;
    const std::optional<drav::HeadAddress> parsed = drav::ParseHeadAddress(text, 10001, &reason);
    // An empty host marks a row that must be refused; the reason is compared word for word, so a
    // change of wording in the parser needs the table changed too.
    if (host.isEmpty()) {
        QVERIFY(!parsed);
        QCOMPARE(reason, why);
        return;
    }
    QVERIFY2(parsed, qPrintable(reason));
    QCOMPARE(parsed->host, host);
    QCOMPARE(parsed->port, port);
    // Written back, it reads the same.
    const std::optional<drav::HeadAddress> again
        = drav::ParseHeadAddress(drav::HeadAddressText(parsed->host, parsed->port), 1, nullptr);
    // The second parse got 1 as its default port. Had the written text lost its port, 10001 would
    // come back as 1 and show below; an IPv6 host written without brackets would not come back
    // with its port either.
    QVERIFY(again);
    QCOMPARE(again->host, host);
    QCOMPARE(again->port, port);
}

// The host alone, as the gateway's "address =" and the session take it.
void TestHeadAddress::hostForms_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("accepted");

    QTest::newRow("IPv4") << QStringLiteral("192.168.1.20") << true;
    QTest::newRow("IPv6") << QStringLiteral("fd00::20") << true;
    QTest::newRow("IPv4-mapped IPv6") << QStringLiteral("::ffff:192.168.1.20") << true;
    QTest::newRow("name") << QStringLiteral("Head-20.example") << true;
    // A last label of digits only is what an IPv4 address ends in, so it is refused even after a
    // label of letters.
    QTest::newRow("name with a trailing digit label") << QStringLiteral("head.20") << false;
    // Three labels of 63, one of 61 and three dots: 189 + 61 + 3 = 253, the longest name accepted.
    // The next row adds one character to the last label, which stays under 63, so only the total
    // length can refuse it.
    QTest::newRow("253 characters") << (QString(63, u'a') + u'.' + QString(63, u'b') + u'.' + QString(63, u'c') + u'.'
                                        + QString(61, u'd'))
                                    << true;
    QTest::newRow("254 characters") << (QString(63, u'a') + u'.' + QString(63, u'b') + u'.' + QString(63, u'c') + u'.'
                                        + QString(62, u'd'))
                                    << false;
    QTest::newRow("underscore") << QStringLiteral("head_20") << false;
    QTest::newRow("non-ASCII letter") << QStringLiteral("k\u00F6pf") << false;
    QTest::newRow("empty label") << QStringLiteral("head..plant") << false;
    QTest::newRow("option-like") << QStringLiteral("-x") << false;
    // Brackets belong to the ADDRESS:PORT form that parse() covers; where the host stands alone
    // they are not part of it.
    QTest::newRow("IPv6 in brackets") << QStringLiteral("[::1]") << false;
    QTest::newRow("empty") << QString() << false;
}

void TestHeadAddress::hostForms()
{
    QFETCH(QString, host);
    QFETCH(bool, accepted);
    QCOMPARE(drav::IsHeadHost(host), accepted);
}

// --- The session's connect ---

void TestHeadAddress::sessionConnectsByNameOrIpv6_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("ipv6");

    QTest::newRow("localhost") << QStringLiteral("localhost") << false;
    QTest::newRow("::1") << QStringLiteral("::1") << true;
}

void TestHeadAddress::sessionConnectsByNameOrIpv6()
{
    QFETCH(QString, host);
    QFETCH(bool, ipv6);

    // A name is looked up on the resolver's threads; on a machine whose "localhost" also means ::1 that
    // address is tried first and refused, and 127.0.0.1 answers.
    const drav::sim::LoopbackListener ipv4 = drav::sim::ListenOnLoopback(4);
    Ipv6Listener v6;
    // The IPv6 listener is made for both rows, but a machine without IPv6 only skips the row that
    // needs it.
    if (ipv6 && v6.fd < 0)
        QSKIP("this machine has no IPv6 loopback");
    Session session;
    session.initCommandList();
    // The spies are set up before the connect, so a signal sent early is recorded as well.
    QSignalSpy connected(&session, &Session::headConnected);
    QSignalSpy failed(&session, &Session::connectFailed);
    session.connectToHead(host, ipv6 ? v6.port : ipv4.port);
    QVERIFY2(connected.wait(5000), failed.isEmpty() ? "" : qPrintable(failed.first().at(1).toString()));
    // The kernel completes the connection while it waits in the listener's queue, so accepting it
    // only now is soon enough. The expected frame is 14 bytes, and its last four digits are the
    // sum of the ten before them: 0x1B3.
    QCOMPARE(firstBytes(ipv6 ? v6.fd : ipv4.fd, kRemoteModeOn.size()), kRemoteModeOn);
    ::close(ipv4.fd);
}

void TestHeadAddress::nameThatDoesNotResolveFailsLikeAConnect()
{
    Session session;
    session.initCommandList();
    QSignalSpy failed(&session, &Session::connectFailed);
    // The top-level domain .invalid is reserved and has no entries, so the look-up fails on
    // whatever network the test runs.
    session.connectToHead(QStringLiteral("no-such-head.invalid"), 10001);
    // The look-up runs elsewhere: the thread that asked is free at once, and hears the end from its loop.
    QCOMPARE(failed.size(), 0);
    QCOMPARE(session.state(), Session::ConnectionState::Connecting);
    QVERIFY(failed.wait(10000));
    // A failed look-up has no errno of its own to pass on; the signal keeps the form of a failed
    // connect, with EHOSTUNREACH as the number and the resolver's text beside it.
    QCOMPARE(failed.first().at(0).toInt(), EHOSTUNREACH);
    // The resolver's own words, as getent(1) would say them.
    QCOMPARE(failed.first().at(1).toString(), QString::fromLocal8Bit(gai_strerror(EAI_NONAME)));
    QCOMPARE(session.state(), Session::ConnectionState::Idle);
    QCOMPARE(session.isConnected(), false);
}

// An attempt given up while its name is looked up says nothing more, and a session destroyed meanwhile
// leaves nothing behind for the resolver's answer.
void TestHeadAddress::lookupEndsWithTheAttempt()
{
    {
        Session session;
        QSignalSpy failed(&session, &Session::connectFailed);
        QSignalSpy connected(&session, &Session::headConnected);
        session.connectToHead(QStringLiteral("no-such-head.invalid"), 10001);
        session.abortConnect();
        // Giving up takes effect within the call; the state does not wait for the resolver.
        QCOMPARE(session.state(), Session::ConnectionState::Idle);
        // A second session's look-up of the same name ends first-come: by then the first one's answer is in.
        Session other;
        QSignalSpy otherFailed(&other, &Session::connectFailed);
        other.connectToHead(QStringLiteral("no-such-head.invalid"), 10001);
        QVERIFY(otherFailed.wait(10000));
        // Delivers what may still be queued for the first session, so the zero counts below mean
        // that nothing was sent and not that it had yet to arrive.
        QCoreApplication::processEvents();
        QCOMPARE(failed.size(), 0);
        QCOMPARE(connected.size(), 0);
    }
    for (int i = 0; i < 8; ++i) {
        // Each session is destroyed at the end of its round, right after asking, with no event
        // loop run in between. Eight rounds make it likely that some look-ups are still under way
        // then.
        auto session = std::make_unique<Session>();
        session->connectToHead(QStringLiteral("localhost"), 10001);
    }
    // The answers to the sessions just destroyed arrive now and find no one.
    Session last;
    QSignalSpy lastFailed(&last, &Session::connectFailed);
    last.connectToHead(QStringLiteral("no-such-head.invalid"), 10001);
    // Nothing is checked about the destroyed sessions themselves. This wait runs the event loop
    // while their answers come in, and an answer that touched a destroyed session could crash the
    // test here.
    QVERIFY(lastFailed.wait(10000));
}

// --- The addresses of one name, in turn ---

void TestHeadAddress::addressesAreTriedInTurn_data()
{
    QTest::addColumn<QString>("first"); // "refused", "unanswered" or "ipv6 refused"
    QTest::newRow("first refused") << QStringLiteral("refused");
    QTest::newRow("first unanswered") << QStringLiteral("unanswered");
    QTest::newRow("first IPv6, refused") << QStringLiteral("ipv6 refused");
}

void TestHeadAddress::addressesAreTriedInTurn()
{
    QFETCH(QString, first);

    const drav::sim::LoopbackListener good = drav::sim::ListenOnLoopback(4);
    std::unique_ptr<UnansweredListener> unanswered;
    // This is the "refused" row; the other two replace the endpoint below.
    HeadEndpoint firstEndpoint = ipv4Endpoint(closedPort());
    if (first == u"unanswered") {
        // Held by a pointer outside the branch, so the listener lives on through both opens
        // further down.
        unanswered = std::make_unique<UnansweredListener>();
        firstEndpoint = ipv4Endpoint(unanswered->port);
    } else if (first == u"ipv6 refused") {
        int port = 0;
        {
            Ipv6Listener gone;
            if (gone.fd < 0)
                QSKIP("this machine has no IPv6 loopback");
            // The port is noted before the listener goes out of scope; afterwards nothing listens
            // there and ::1 refuses the connect.
            port = gone.port;
        }
        // The second address is IPv4, so this row also has the link change family between
        // attempts, which one socket cannot do.
        firstEndpoint = ipv6Endpoint(port);
    }
    HeadLink link;
    QSignalSpy opened(&link, &HeadLink::opened);
    QSignalSpy failed(&link, &HeadLink::openFailed);
    // The first address gets half of the time; one that nobody answers gives way when its half is over.
    link.open(std::vector<HeadEndpoint>{firstEndpoint, ipv4Endpoint(good.port)}, 2000);
    // With 2000 ms for two addresses, an unanswered first one gives way after about 1000 ms, well
    // within this wait.
    QVERIFY(opened.wait(5000));
    // The failure of the first address stays inside the link as long as another one is left to
    // try.
    QCOMPARE(failed.size(), 0);
    link.useOpened();
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    // The kernel is asked who is at the other end, which shows that the second address was reached
    // and not merely that some connect succeeded.
    QCOMPARE(::getpeername(link.socketDescriptor(), reinterpret_cast<sockaddr*>(&peer), &length), 0);
    QCOMPARE(int(ntohs(peer.sin_port)), good.port);
    // The same link is opened again below, so the first connection is ended before that.
    link.close();

    // When every address fails, the last one's reason is given.
    link.open(std::vector<HeadEndpoint>{firstEndpoint, ipv4Endpoint(closedPort())}, 2000);
    // wait() only sees signals sent after it starts. A refusal on loopback can come so fast that
    // the signal is already recorded, and then the spy's content decides.
    QVERIFY(failed.wait(5000) || !failed.isEmpty());
    // In the "unanswered" row the first address runs out of time and the second is refused, so
    // ECONNREFUSED can only be the last one's reason.
    QCOMPARE(failed.last().at(0).toInt(), ECONNREFUSED);
    QCOMPARE(failed.last().at(1).toString(), QStringLiteral("Connection refused."));
    QCOMPARE(link.opening(), false);
    ::close(good.fd);
}

// Runs the tests on a QCoreApplication: no display is needed, and the spies' waits have the event
// loop they depend on.
QTEST_GUILESS_MAIN(TestHeadAddress)
#include "tst_headaddress.moc"
