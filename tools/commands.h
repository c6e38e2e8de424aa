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

// DIR BASE_URL [--temp DIR], as install and models take them.
struct DirAndServerArgs {
    QString dir;
    QString baseUrl;
    QString tempDir; // empty when not given
};

// False, after the usage line for command on stderr, when args don't fit.
bool parseDirAndServer(const QStringList& args, const char* command, DirAndServerArgs& out);

// The downloads of this run go to the mirrors named in VENDRAMORIA_UPDATE_MIRRORS
// (';'-separated base URLs) when the server at mainBaseUrl fails, and to those a
// signed file manifest lists: the one the launcher (or an earlier run) remembered
// in the application-data folder, then the one fetched.
void useMirrors(const QString& mainBaseUrl);
