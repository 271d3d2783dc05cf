// SPDX-License-Identifier: MIT
#include "protocol/LogFormat.h"

#include <algorithm>
#include <array>

namespace drav {

// Builds the text of the log: numbered lines, times, dates and received data made visible. The
// functions share no state; each returns a new text from its arguments. Replies and skipped bytes
// go through one escaping helper, differing only in whether a leading SOH is kept. Escaping has to
// come before a text is made into a line, because afterwards it would also turn the line's own CR
// LF into visible characters.
QString FormatLogLine(int lineNumber, const QString& text)
{
    QString line;
    line.reserve(text.size() + 16);
    line += QString::number(lineNumber);
    line += u"-> ";
    line += text;
    line += u" \r\n";
    return line;
}

QString FormatTimeStamp(const std::tm& local)
{
    return QStringLiteral("%1:%2:%3").arg(local.tm_hour).arg(local.tm_min).arg(local.tm_sec);
}

QString FormatLogDate(const std::tm& local)
{
    // Names from fixed tables rather than the process locale, so that the file reads the same on
    // every desktop (the "C" locale's names).
    static constexpr std::array<const char*, 7> kDays
        = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
    static constexpr std::array<const char*, 12> kMonths
        = {"January", "February", "March",     "April",   "May",      "June",
           "July",    "August",   "September", "October", "November", "December"};
    // The weekday and month index the tables above, so both are checked before use.
    if (local.tm_wday < 0 || local.tm_wday > 6 || local.tm_mon < 0 || local.tm_mon > 11 || local.tm_mday < 1
        || local.tm_mday > 31)
        return {};
    // The two names are filled in by one call; the later calls each take the lowest marker left,
    // first %3 and then %4. The year counts from 1900, so 121 prints as 2021.
    return QStringLiteral("%1, %2 %3, %4")
        .arg(QLatin1String(kDays[size_t(local.tm_wday)]), QLatin1String(kMonths[size_t(local.tm_mon)]))
        .arg(local.tm_mday, 2, 10, QLatin1Char('0'))
        .arg(local.tm_year + 1900);
}

namespace {

// C0, DEL and C1: the C1 controls (NEL 0x85 among them) end lines for some tools that read the file.
bool IsControl(char16_t c)
{
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

void AppendEscaped(QString& out, char16_t c)
{
    switch (c) {
    case u'\r':
        out += u"\\r";
        break;
    case u'\n':
        out += u"\\n";
        break;
    case u'\t':
        out += u"\\t";
        break;
    // Two digits are enough because IsControl lets nothing above 0x7F through: 0x1B becomes \x1B.
    default: {
        static constexpr char16_t kHex[] = u"0123456789ABCDEF";
        out += u"\\x";
        out += QChar(kHex[(c >> 4) & 0xF]);
        out += QChar(kHex[c & 0xF]);
        break;
    }
    }
}

// Escapes the control characters from `from` on; those before it are copied as they are.
QString EscapeControls(QStringView text, qsizetype from)
{
    QString out;
    // An escape takes two or four characters in place of one; beyond the spare eight the string
    // simply grows.
    out.reserve(text.size() + 8);
    out += text.left(from);
    for (qsizetype i = from; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (IsControl(c))
            AppendEscaped(out, c);
        else
            out += QChar(c);
    }
    return out;
}

} // namespace

QString EscapeReplyText(const QString& text)
{
    // An empty text gives 0, so the search below never starts past the end.
    const qsizetype kept = text.startsWith(QChar(0x01)) ? 1 : 0;
    // Most replies hold no control character beyond their SOH: hand the text back untouched.
    const auto controls
        = std::find_if(text.cbegin() + kept, text.cend(), [](QChar c) { return IsControl(c.unicode()); });
    if (controls == text.cend())
        return text;
    return EscapeControls(text, kept);
}

QString EscapeSkippedBytes(const QByteArray& bytes)
{
    // Latin-1 maps each byte to the character of the same value, so the escapes show the byte
    // itself.
    return EscapeControls(QString::fromLatin1(bytes), 0);
}

QString ToViewText(const QString& text)
{
    if (!text.contains(QLatin1Char('\r')))
        return text;
    QString out = text;
    // The pairs must go first: replacing lone CRs first would turn CR LF into two line feeds and
    // add an empty line.
    out.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    out.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return out;
}

} // namespace drav
