#pragma once

#include "platform/processtable.h"

#include <QByteArray>

// Windows: "tasklist" and "taskkill", found on the program search path.
class TasklistProcessTable final : public ProcessTable {
public:
    explicit TasklistProcessTable(int queryTimeoutMs = 30000);

    bool isRunning(const QString& imageName) override;
    void endAll(const QString& imageName) override;

    // The query's output, cut at the first NUL and decoded as UTF-8, names the image.
    static bool outputMentions(const QByteArray& output, const QString& imageName);

private:
    int m_queryTimeoutMs;
};
