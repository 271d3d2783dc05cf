// SPDX-License-Identifier: MIT
#include "protocol/LogFormat.h"

#include <array>

namespace drav {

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
    static constexpr std::array<const char*, 7> kDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                         "Thursday", "Friday", "Saturday"};
    static constexpr std::array<const char*, 12> kMonths = {"January", "February", "March",     "April",
                                                            "May",     "June",     "July",      "August",
                                                            "September", "October", "November", "December"};
    if (local.tm_wday < 0 || local.tm_wday > 6 || local.tm_mon < 0 || local.tm_mon > 11 || local.tm_mday < 1
        || local.tm_mday > 31)
        return {};
    return QStringLiteral("%1, %2 %3, %4")
        .arg(QLatin1String(kDays[size_t(local.tm_wday)]), QLatin1String(kMonths[size_t(local.tm_mon)]))
        .arg(local.tm_mday, 2, 10, QLatin1Char('0'))
        .arg(local.tm_year + 1900);
}

QString ToViewText(const QString& text)
{
    if (!text.contains(QLatin1Char('\r')))
        return text;
    QString out = text;
    out.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    out.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return out;
}

namespace {

void AppendEscaped(QString& out, char16_t c)
{
    switch (c) {
    case u'\r': out += u"\\r"; return;
    case u'\n': out += u"\\n"; return;
    case u'\t': out += u"\\t"; return;
    default: break;
    }
    if (c < 0x20 || c == 0x7F)
        out += QStringLiteral("\\x%1").arg(QString::number(c, 16).toUpper().rightJustified(2, QLatin1Char('0')));
    else
        out += QChar(c);
}

} // namespace

QString EscapeReplyText(const QString& text)
{
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (i == 0 && c == 0x01)
            out += QChar(c);
        else
            AppendEscaped(out, c);
    }
    return out;
}

QString EscapeSkippedBytes(const QByteArray& bytes)
{
    QString out;
    out.reserve(bytes.size());
    for (const char b : bytes)
        AppendEscaped(out, char16_t(static_cast<unsigned char>(b)));
    return out;
}

} // namespace drav
