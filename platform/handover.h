#pragma once

#include <QString>

// Hands the launcher's own replacement over to a script that runs after the
// launcher has ended (Windows: "update_launcher.bat" through "cmd.exe").
struct HandoverRequest {
    QString appFile; // the running executable
    QString newFile; // the downloaded replacement
    QString appDir; // the launcher's folder
    QString changelog; // passed on to the new launcher as one argument
    QString date; // likewise
};

class Handover {
public:
    virtual ~Handover() = default;

    // File name of the script inside the launcher's folder.
    virtual QString scriptFileName() const = 0;
    // The script's full text; values are made safe for the interpreter.
    virtual QString scriptText(const HandoverRequest& request) const = 0;
    // Starts the interpreter detached on the written script.
    virtual bool start(const QString& scriptPath) const = 0;
};
