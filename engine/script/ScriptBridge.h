// SPDX-License-Identifier: MIT
#pragma once
// The runner's side of the script API. Scripts never see this object: the API's functions hold it in
// a closure, so a script cannot reach its Qt properties or slots (objectName, deleteLater...).

#include <QJSValue>
#include <QObject>
#include <QString>

class QJSEngine;

namespace drav {

class ScriptRunner;

class ScriptBridge : public QObject {
    Q_OBJECT
public:
    explicit ScriptBridge(ScriptRunner& runner) : m_runner(runner) {}
    void setEngine(QJSEngine* engine) { m_engine = engine; }

    Q_INVOKABLE QJSValue send(const QString& body);
    Q_INVOKABLE QJSValue command(const QString& label);
    Q_INVOKABLE QJSValue read();
    Q_INVOKABLE QJSValue cleanliness();
    Q_INVOKABLE void wait(double ms);
    Q_INVOKABLE void log(const QString& text);
    Q_INVOKABLE void fail(const QString& message, const QString& stack);

private:
    // `what` names the function in an error, `name` the command in a message about its reply.
    QJSValue sendBody(const QString& body, const QString& what, const QString& name);

    ScriptRunner& m_runner;
    QJSEngine* m_engine = nullptr;
};

} // namespace drav
