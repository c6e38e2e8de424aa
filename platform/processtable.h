#pragma once

#include <QString>

#include <memory>

// The system's process table, asked by image name ("gta_sa.exe"). Image names
// compare without regard to letter case.
class ProcessTable {
public:
    virtual ~ProcessTable() = default;

    // True when at least one process with that image name runs. Blocks for at
    // most the implementation's query time (30 s for "tasklist").
    virtual bool isRunning(const QString& imageName) = 0;

    // Ends every process of the user with that image name and waits until the
    // request has been carried out. Failures are not reported.
    virtual void endAll(const QString& imageName) = 0;

    // The table of the system the launcher runs on.
    static std::unique_ptr<ProcessTable> system();
};

// The image name of an executable path or argv[0]: its last component, with
// both "\" and "/" as separators (a program started under Wine is found too).
QString imageNameOf(const QString& path);
