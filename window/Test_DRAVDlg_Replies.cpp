// SPDX-License-Identifier: MIT
// What the main window does with each reply the session delivers: the derived tile commands and the reading.
#include "window/Test_DRAVDlg.h"

#include "protocol/MeasurementDecode.h"

void CTest_DRAVDlg::OnReplyReceived(const drav::Exchange& exchange)
{
    // The session has logged the reply and knows the frame it answers; the window keeps the latest text.
    m_strReply = exchange.reply;
    if (exchange.reading)
        TakeExchangeReading(exchange);
}

void CTest_DRAVDlg::DeriveTileCommand(const QString& command, const QString& reply)
{
    // The reply's nine characters from position 6 make the standardize command of the tile it measured.
    if (command.compare(u"Q12002", Qt::CaseInsensitive) == 0) {
        m_strWhiteStdCmd = QStringLiteral("I1") + reply.mid(6, 9);
        m_editCommand.SetWindowText(m_strWhiteStdCmd);
    }
    if (command.compare(u"Q12001", Qt::CaseInsensitive) == 0) {
        m_strGreenStdCmd = QStringLiteral("H") + reply.mid(6, 9);
        m_editCommand.SetWindowText(m_strGreenStdCmd);
    }
}

void CTest_DRAVDlg::OnMeasurementDecode()
{
    // The reply in m_strReply, read here; a reading decoded without its exchange has no round trip.
    m_strMeasReply = m_strReply;
    const auto values = drav::DecodeMeasurement(m_strMeasReply, m_strMeasPrefix);
    if (!values)
        return;
    TakeReading(*values, -1);
}

void CTest_DRAVDlg::TakeExchangeReading(const drav::Exchange& exchange)
{
    // The session read the reply's words already; the values are made from them, not read a second time.
    m_strMeasReply = exchange.reply;
    TakeReading(*exchange.readingValues(), exchange.roundTripMs());
}

void CTest_DRAVDlg::TakeReading(const QList<drav::MeasurementValue>& values, qint64 roundTripMs)
{
    // Before the window is set up there is no view to show the reading in, and no record runs.
    if (m_pMeasView) {
        QueueReadingForView(values);
        RecordReading(values, roundTripMs);
    }
    emit measurementDecoded(values, m_strMeasReply);
}
