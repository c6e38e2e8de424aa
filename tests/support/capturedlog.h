#pragma once

#include <QStringList>

// Keeps every message the code under test logs (qDebug, qWarning...), from
// any thread, and still passes it on to Qt Test's own handler.
namespace CapturedLog {

void start(); // once, in initTestCase()
QStringList take(); // what was logged since the last take(), oldest first

} // namespace CapturedLog
