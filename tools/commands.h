#pragma once

#include <QStringList>

// Each command gets the arguments after its name and returns the exit code.
// Bad arguments: a usage line on stderr and exit code 2.
int runQuery(const QStringList& args);
int runServeQuery(const QStringList& args);
int runManifest(const QStringList& args);
int runVerify(const QStringList& args);
int runInstall(const QStringList& args);
int runModels(const QStringList& args);
