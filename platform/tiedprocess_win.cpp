#include "platform/tiedprocess.h"

#include <QDebug>

#include <windows.h>

namespace {

// One job for the whole launcher, never closed by it: when the launcher ends,
// however it ends, the system closes the only handle and ends every process
// in the job. The handle is not inheritable, so no child keeps the job open.
HANDLE launcherJob()
{
    static const HANDLE job = [] {
        HANDLE handle = CreateJobObjectW(nullptr, nullptr);
        if (!handle)
            return HANDLE(nullptr);
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits;
        ZeroMemory(&limits, sizeof(limits));
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (!SetInformationJobObject(handle, JobObjectExtendedLimitInformation, &limits, sizeof(limits))) {
            CloseHandle(handle);
            return HANDLE(nullptr);
        }
        return handle;
    }();
    return job;
}

} // namespace

TiedProcess::TiedProcess(QObject* parent)
    : QProcess(parent)
{
    // Suspended, so that the child runs nothing before it is in the job.
    setCreateProcessArgumentsModifier([this](QProcess::CreateProcessArguments* arguments) {
        arguments->flags |= CREATE_SUSPENDED;
        m_startInfo = arguments->processInformation;
    });
    // start() reports Running right after CreateProcess, before it returns.
    connect(
        this, &QProcess::stateChanged, this,
        [this](QProcess::ProcessState state) {
            if (state != QProcess::Running || !m_startInfo)
                return;
            const PROCESS_INFORMATION* info = m_startInfo;
            m_startInfo = nullptr;
            const HANDLE job = launcherJob();
            // Untied it still runs, as it did before there was a job.
            if (!job || !AssignProcessToJobObject(job, info->hProcess))
                qWarning() << "[ERROR] El proceso no quedó ligado al launcher:" << GetLastError();
            ResumeThread(info->hThread);
        },
        Qt::DirectConnection);
}

TiedProcess::~TiedProcess() = default;

void TiedProcess::setupChildProcess() { }
