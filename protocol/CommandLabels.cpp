// SPDX-License-Identifier: MIT
#include "protocol/CommandLabels.h"

#include "protocol/ReplyAssembler.h"

#include <algorithm>
#include <numeric>
#include <vector>

namespace drav {

namespace {

// Finds predefined commands by label and writes the messages for a label or character that cannot
// be used. Both the exact search and the ranking stop at NewestSetSize, so older sets further
// along the table are never matched and a table shorter than one set is read only to its end.
// UnknownCommandLabelMessage takes its suggestions from ClosestCommandLabels, which ranks by
// EditDistance; ReplyBodyText works apart from these and cuts the body out of a reply.
qsizetype NewestSetSize(const QList<CommandEntry>& table)
{
    return qMin<qsizetype>(table.size(), kPredefinedCommandCount);
}

// Single-character insertions, deletions and substitutions that turn `a` into `b`, case folded.
qsizetype EditDistance(const QString& a, const QString& b)
{
    const QString x = a.toCaseFolded();
    const QString y = b.toCaseFolded();
    // A single row stands in for the whole distance matrix: after pass i, row[j] is the cost of
    // turning the first i characters of x into the first j of y. It starts as 0, 1, 2... since an
    // empty x needs j insertions.
    std::vector<qsizetype> row(size_t(y.size()) + 1);
    std::iota(row.begin(), row.end(), qsizetype(0));
    for (qsizetype i = 1; i <= x.size(); ++i) {
        qsizetype diagonal = row[0];
        row[0] = i;
        for (qsizetype j = 1; j <= y.size(); ++j) {
            const qsizetype above = row[size_t(j)];
            // The three candidates are deletion, insertion, and match or substitution. Swapped
            // letters cost two: "Raed" to "Read" gives 2.
            row[size_t(j)] = std::min({above + 1, row[size_t(j - 1)] + 1, diagonal + (x[i - 1] == y[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[size_t(y.size())];
}

} // namespace

qsizetype FindPredefinedCommand(const QList<CommandEntry>& table, const QString& label)
{
    for (qsizetype i = 0; i < NewestSetSize(table); ++i)
        if (table[i].strName == label)
            return i;
    return -1;
}

QStringList ClosestCommandLabels(const QList<CommandEntry>& table, const QString& label, int count)
{
    std::vector<std::pair<qsizetype, qsizetype>> ranked; // distance, position
    for (qsizetype i = 0; i < NewestSetSize(table); ++i)
        ranked.emplace_back(EditDistance(label, table[i].strName), i);
    // Pairs compare by distance, then by position, which settles ties in table order.
    std::stable_sort(ranked.begin(), ranked.end());
    QStringList closest;
    for (const auto& [distance, position] : ranked) {
        if (closest.size() >= count)
            break;
        closest << table[position].strName;
    }
    return closest;
}

QString UnknownCommandLabelMessage(const QList<CommandEntry>& table, const QString& label)
{
    QString message = QStringLiteral("no predefined command is labelled \"%1\"").arg(label);
    const QStringList closest = ClosestCommandLabels(table, label);
    if (closest.isEmpty())
        return message;
    message += closest.size() == 1 ? QStringLiteral("; the closest label is:")
                                   : QStringLiteral("; the closest labels are:");
    for (const QString& name : closest)
        message += QStringLiteral("\n  \"%1\"").arg(name);
    return message;
}

QString CodePointText(char32_t c)
{
    // Padding never shortens: 0xE9 gives "U+00E9", 0x1F600 keeps its five digits.
    return QStringLiteral("U+") + QString::number(quint32(c), 16).toUpper().rightJustified(4, u'0');
}

QString UncarriableCharacterMessage(char32_t c, const QString& body)
{
    const QString where = body.isEmpty() ? QString() : QStringLiteral(" in \"%1\"").arg(body);
    return QStringLiteral("the character %1%2 cannot be carried to the head, which takes characters up to U+00FF only")
        .arg(CodePointText(c), where);
}

QString ReplyBodyText(const QString& replyText)
{
    if (replyText.size() < 5)
        return {};
    const QByteArray field = replyText.mid(1, 3).toLatin1();
    const quint32 length = ReplyAssembler::ParseLengthField(field.constData());
    return replyText.mid(5, qsizetype(length));
}

} // namespace drav
