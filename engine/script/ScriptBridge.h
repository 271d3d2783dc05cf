// SPDX-License-Identifier: MIT
#pragma once
// The runner's side of the script API. Scripts never see this object: the API's functions hold it in
// a closure, so a script cannot reach its Qt properties or slots (objectName, deleteLater...).

#include "engine/script/ScriptRunner.h"

#include <QJSValue>
#include <QObject>
#include <QString>

#include <memory>
#include <mutex>

class QJSEngine;

namespace drav {

class ScriptBridge : public QObject {
    Q_OBJECT
public:
    explicit ScriptBridge(std::shared_ptr<ScriptRunner::Run> run) : m_run(std::move(run)) {}
    void setEngine(QJSEngine* engine) { m_engine = engine; }

    Q_INVOKABLE QJSValue send(const QString& body);
    Q_INVOKABLE QJSValue command(const QString& label);
    Q_INVOKABLE QJSValue read();
    Q_INVOKABLE QJSValue cleanliness();
    // A reading's colour against a standard, from the values and colourError that read() gave it (kept by
    // the API, out of the script's reach): `standard` a name of the standards file or {L, a, b}.
    Q_INVOKABLE QJSValue deltaE(const QJSValue& values, const QJSValue& colourError, const QJSValue& standard,
                                const QJSValue& formula);
    Q_INVOKABLE QJSValue judge(const QJSValue& values, const QJSValue& colourError, const QJSValue& name);
    Q_INVOKABLE void wait(double ms);
    Q_INVOKABLE void log(const QString& text);
    Q_INVOKABLE void fail(const QString& message, const QString& stack);
    // Whether `bytes` asked for at once by `what` fit in the room left under the memory bound; when they
    // do not, the run is ended for it (before anything is allocated) and false comes back.
    Q_INVOKABLE bool fits(double bytes, const QString& what);

private:
    // The runner, locked for the call, while the run is its current one; a run that was let go of reaches
    // nothing of it any more, and each call returns at once.
    std::unique_lock<std::mutex> hold();
    ScriptRunner& runner() { return *m_run->runner; }
    // `what` names the function in an error, `name` the command in a message about its reply.
    QJSValue sendBody(const QString& body, const QString& what, const QString& name);
    // {text, body, roundTripMs} of the command's reply; nothing when the run is to end.
    QJSValue replyObject(const ScriptRunner::CallSeen& seen);

    // The named standard of the run's file; nothing, with an error thrown, when there is none of that name.
    const colour::ColourStandard* findStandard(const QString& what, const QJSValue& name);

    std::shared_ptr<ScriptRunner::Run> m_run;
    QJSEngine* m_engine = nullptr;
};

} // namespace drav
