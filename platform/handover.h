#pragma once

#include <QString>

#include <memory>

// Hands the launcher's own replacement over to a script that runs after the
// launcher has ended: it swaps the new executable in under the running
// executable's name and starts it with "--showChangelog CHANGELOG DATE".
struct HandoverRequest {
    QString appFile; // the running executable
    QString newFile; // the downloaded replacement, in the same folder
    QString appDir; // the launcher's folder
    QString changelog; // passed on to the new launcher as one argument
    QString date; // likewise
    qint64 processId = 0; // the running launcher, waited for before the swap
};

class Handover {
public:
    virtual ~Handover() = default;

    // File name of the script inside the launcher's folder.
    virtual QString scriptFileName() const = 0;
    // The script's full text with its line ends; values are made safe for
    // the interpreter. Written as UTF-8 without byte-order mark.
    virtual QString scriptText(const HandoverRequest& request) const = 0;
    // Starts the interpreter detached on the written script, with what the
    // script takes from its environment.
    virtual bool start(const QString& scriptPath, const HandoverRequest& request) const = 0;
};

// The running system's handover (handover_win.cpp / handover_posix.cpp).
std::unique_ptr<Handover> systemHandover();
