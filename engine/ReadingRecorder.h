// SPDX-License-Identifier: MIT
#pragma once

#include "engine/ReadingCsv.h"
#include "protocol/MeasurementDecode.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>

class QTimer;

namespace drav {

// A record of every reading in a CSV file: a header row when the file is new or empty, then one row per
// reading with its local time (milliseconds and offset from UTC), the round trip of the command it answers and the 34 values
// as the Measurement View shows them. Rows are buffered and written at least once a second and on stop,
// so a flood of readings costs a string append each, not a system call. Qt Core only, so that every
// face of the engine can record.
class ReadingRecorder : public QObject {
    Q_OBJECT
public:
    static constexpr int kFlushIntervalMs = 1000;
    // A flood of readings is written in pieces of about this size, well before the second is up.
    static constexpr qsizetype kFlushBytes = 64 * 1024;

    explicit ReadingRecorder(QObject* parent = nullptr);
    // Writes what is buffered; a failure can no longer be shown to anyone and is dropped.
    ~ReadingRecorder() override;

    // Opens `path` for appending (creating it when missing) and writes the header row at once when the
    // file is empty, so that a file that cannot be written is found now and not a second later. Returns
    // an empty text, or the message for the user naming the path and the system's reason; nothing is
    // recorded then. A recording under way is stopped first.
    QString start(const QString& path);
    // Writes the buffered rows and closes the file. Returns an empty text, or the message why the last
    // rows could not be written.
    QString stop();
    bool isRecording() const { return m_fd >= 0; }
    // The file of the recording under way, or of the last one.
    QString path() const { return m_path; }
    // Rows of this recording so far, written or buffered.
    qint64 rowCount() const { return m_rows; }

    // One row for a reading taken at `msecsSinceEpoch` (written in local time); `roundTripMs` below zero
    // leaves the round trip empty (a reading that answers no command of this console). Nothing happens
    // while not recording. The time is a plain number because turning a QDateTime of local time into
    // one asks the system's time zone on every call, which a flood of readings cannot afford.
    void record(qint64 msecsSinceEpoch, qint64 roundTripMs, const QList<MeasurementValue>& values);
    // Writes the buffered rows now. A failed write stops the recording and emits failed(); false then.
    bool flush();

    // Columns after the 34 values (the colour columns): their header cells and a reading's cells, each
    // cell with its leading comma. The next start() takes them; a recording under way keeps the columns
    // it started with, so that every row of a file matches its header. Empty: the 34 values alone.
    using ExtraCells = std::function<QByteArray(const QList<MeasurementValue>&)>;
    void setExtraColumns(QByteArray header, ExtraCells cells);
    // The extra header cells the recording under way (or the last one) writes.
    QByteArray extraColumns() const { return m_extraHeader; }

    // ReadingCsvHeader: "time,round_trip_ms,value0,...,value33" and a line feed.
    static QByteArray headerRow();
    // ReadingValueText: the value as the console shows it.
    static QString valueText(const MeasurementValue& value);

signals:
    // Writing failed and the recording has stopped; `message` names the path and the system's reason.
    void failed(const QString& message);

private:
    QString writePending();
    // Closes the file; returns 0 or the error the system reported on close.
    int closeFile();

    int m_fd = -1;
    QString m_path;
    QByteArray m_pending;
    qint64 m_rows = 0;
    QTimer* m_flushTimer = nullptr;
    ReadingCsvRows m_rowWriter;
    QByteArray m_nextExtraHeader;
    ExtraCells m_nextExtraCells;
    QByteArray m_extraHeader;
    ExtraCells m_extraCells;
};

} // namespace drav
