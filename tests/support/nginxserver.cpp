/*
 * Runs nginx as a child process with a configuration generated for the test and reads its access
 * log back. start() makes sure of the certificate, creates a fresh temporary folder and tries
 * ports; startOnce() writes the configuration for one port, launches the program and probes until
 * a connection succeeds. Configuration and logs live in that folder, which outlasts stop() so that
 * the logs can still be read, and is replaced by the next start(). The log format and its parser
 * must agree on ten tab-separated fields.
 */
#include "tests/support/nginxserver.h"

#include "tests/support/testca.h"
#include "tests/support/testfiles.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

namespace {

const QString Nginx = QStringLiteral("/usr/sbin/nginx");
const QString SetPriv = QStringLiteral("/usr/bin/setpriv");

// Binds port 0 so that the system picks a free port, and releases it when probe goes out of scope;
// 0 means that this failed. Nothing reserves the port afterwards, hence the retries in start().
quint16 freeLoopbackPort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}

// nginx logs a missing value as "-", so a header sent as a literal "-" reads as absent too.
QByteArray logField(const QByteArray& value)
{
    return value == "-" ? QByteArray() : value;
}

} // namespace

NginxServer::NginxServer(const QString& rootDir)
    : NginxServer(rootDir, Options())
{
}

// The root is made absolute because nginx resolves a relative one against its -p prefix, here the
// temporary folder, and not against the test's working directory.
NginxServer::NginxServer(const QString& rootDir, const Options& options)
    : m_rootDir(QDir(rootDir).absolutePath())
    , m_options(options)
{
}

NginxServer::~NginxServer()
{
    stop();
}

bool NginxServer::writeConfig(quint16 port)
{
    const QByteArray prefix = QFile::encodeName(m_prefix->path());
    QByteArray conf;
    // Without a master process, the process that stop() signals is the very one that serves.
    conf += "master_process off;\n"
            "worker_processes 1;\n"
            "pid "
        + prefix + "/nginx.pid;\n";
    conf += "error_log " + prefix + "/error.log warn;\n";
    conf += "events { worker_connections 512; }\n";
    conf += "http {\n";
    conf += "  types { application/json json; text/plain txt; image/png png; }\n"
            "  default_type application/octet-stream;\n";
    // The doubled backslash leaves \t for nginx to turn into a tab. It escapes control characters
    // inside the values, so a tab in a header cannot split a field. accessLog() reads the fields
    // by position, so a change here needs one there.
    conf += "  log_format tests '$request_method\\t$request_uri\\t$status\\t$body_bytes_sent\\t"
            "$http_range\\t$http_if_range\\t$http_if_none_match\\t$http_if_modified_since\\t"
            "$connection\\t$server_protocol';\n";
    conf += "  access_log " + prefix + "/access.log tests;\n";
    // The built-in temporary folders may not be writable for the user running the test, so these
    // go below tmp, which start() has created.
    for (const char* kind : { "client_body", "proxy", "fastcgi", "uwsgi", "scgi" })
        conf += QByteArray("  ") + kind + "_temp_path " + prefix + "/tmp/" + kind + ";\n";
    conf += "  sendfile on;\n";
    conf += "  server {\n";
    conf += "    listen " + m_options.listenAddress + ':' + QByteArray::number(port)
        + (m_options.http2 ? " ssl http2;\n" : " ssl;\n");
    conf += "    server_name localhost;\n";
    conf += "    ssl_certificate " + QFile::encodeName(TestCa::serverCertPath()) + ";\n";
    conf += "    ssl_certificate_key " + QFile::encodeName(TestCa::serverKeyPath()) + ";\n";
    conf += "    ssl_protocols " + m_options.tlsProtocols + ";\n";
    conf += "    root " + QFile::encodeName(m_rootDir) + ";\n";
    if (m_options.limitRateBytesPerSecond > 0)
        conf += "    limit_rate " + QByteArray::number(m_options.limitRateBytesPerSecond) + ";\n";
    conf += "    location / { }\n";
    conf += m_options.extraServerConfig;
    conf += "\n  }\n}\n";

    QFile file(m_prefix->filePath(QStringLiteral("nginx.conf")));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(conf) != conf.size()) {
        m_error = QStringLiteral("cannot write nginx.conf");
        return false;
    }
    return true;
}

bool NginxServer::start()
{
    // An earlier run has to end first, since replacing m_prefix below deletes the folder it works
    // in.
    stop();
    m_error.clear();
    if (!TestCa::ensure()) {
        m_error = TestCa::errorText();
        return false;
    }
    m_prefix = std::make_unique<QTemporaryDir>();
    if (!m_prefix->isValid() || !QDir(m_prefix->path()).mkpath(QStringLiteral("tmp"))) {
        m_error = QStringLiteral("cannot create nginx's temporary folder");
        return false;
    }
    // Another process may take the probed port before nginx binds it.
    for (int attempt = 0; attempt < 5; ++attempt) {
        const quint16 port = freeLoopbackPort();
        if (port == 0) {
            m_error = QStringLiteral("no free loopback port");
            return false;
        }
        bool portInUse = false;
        if (startOnce(port, &portInUse)) {
            m_port = port;
            return true;
        }
        // Only a taken port is worth another try; other failures, such as a bad configuration,
        // would just come back on the next port.
        if (!portInUse)
            return false;
    }
    // After five taken ports, m_error still holds what nginx said on the last attempt.
    return false;
}

bool NginxServer::startOnce(quint16 port, bool* portInUse)
{
    if (!writeConfig(port))
        return false;
    // A leftover "Address already in use" from the attempt before would otherwise be taken for the
    // result of this one.
    QFile::remove(m_prefix->filePath(QStringLiteral("error.log")));
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    // -e puts even the messages from before the configuration is read into this log. With "daemon
    // off" nginx stays in the foreground, so m_process keeps track of the server itself.
    QStringList arguments { QStringLiteral("-p"), m_prefix->path(), QStringLiteral("-c"),
        m_prefix->filePath(QStringLiteral("nginx.conf")), QStringLiteral("-e"),
        m_prefix->filePath(QStringLiteral("error.log")), QStringLiteral("-g"), QStringLiteral("daemon off;") };
    // setpriv execs nginx with a parent-death signal, so a crashed test leaves no server behind.
    if (QFile::exists(SetPriv)) {
        arguments = QStringList { QStringLiteral("--pdeathsig"), QStringLiteral("TERM"), QStringLiteral("--"), Nginx }
            + arguments;
        m_process.start(SetPriv, arguments);
    } else {
        m_process.start(Nginx, arguments);
    }
    if (!m_process.waitForStarted(10000)) {
        m_error = QStringLiteral("cannot start nginx: ") + m_process.errorString();
        return false;
    }
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 20000) {
        // Doubles as the pause between probes; returns at once if nginx quits.
        if (m_process.state() != QProcess::Running || m_process.waitForFinished(50)) {
            // The merged output is searched together with the log, since a failure before the log
            // is opened shows only there.
            const QByteArray log = readFile(m_prefix->filePath(QStringLiteral("error.log"))) + m_process.readAll();
            *portInUse = log.contains("Address already in use");
            m_error = QStringLiteral("nginx exited: ") + QString::fromLocal8Bit(log);
            return false;
        }
        // A plain TCP connection is enough to show that nginx listens. It is dropped before any
        // TLS handshake, so it adds no entry to the access log.
        QTcpSocket probe;
        probe.connectToHost(QHostAddress(QString::fromLatin1(m_options.listenAddress)), port);
        if (probe.waitForConnected(1000)) {
            probe.abort();
            return true;
        }
    }
    m_error = QStringLiteral("nginx did not accept connections: ")
        + QString::fromLocal8Bit(readFile(m_prefix->filePath(QStringLiteral("error.log"))));
    stop();
    return false;
}

void NginxServer::stop()
{
    if (m_process.state() != QProcess::NotRunning) {
        // terminate() asks with SIGTERM, and kill() follows if nginx has not ended within ten
        // seconds, so this call can block for about twenty in the worst case.
        m_process.terminate();
        if (!m_process.waitForFinished(10000)) {
            m_process.kill();
            m_process.waitForFinished(10000);
        }
    }
}

bool NginxServer::isRunning() const
{
    return m_process.state() == QProcess::Running;
}

QString NginxServer::errorText() const
{
    return m_error;
}

quint16 NginxServer::port() const
{
    return m_port;
}

QString NginxServer::baseUrl() const
{
    // The default address is given by name, to match the host name that TLS clients check; another
    // address appears as it was set.
    const QString host = m_options.listenAddress == "127.0.0.1" ? QStringLiteral("localhost")
                                                                : QString::fromLatin1(m_options.listenAddress);
    return QStringLiteral("https://") + host + QLatin1Char(':') + QString::number(m_port);
}

QUrl NginxServer::url(const QString& path) const
{
    return QUrl(baseUrl() + path);
}

QVector<NginxLogEntry> NginxServer::accessLog() const
{
    QVector<NginxLogEntry> entries;
    if (!m_prefix)
        return entries;
    for (const QByteArray& line : readFile(accessLogPath()).split('\n')) {
        const QList<QByteArray> fields = line.split('\t');
        // The empty text after the last newline has one field and is dropped here, as is a line
        // cut off before its tenth field.
        if (fields.size() != 10)
            continue;
        NginxLogEntry entry;
        entry.method = fields.at(0);
        entry.uri = fields.at(1);
        entry.status = fields.at(2).toInt();
        entry.bodyBytes = fields.at(3).toLongLong();
        entry.range = logField(fields.at(4));
        entry.ifRange = logField(fields.at(5));
        entry.ifNoneMatch = logField(fields.at(6));
        entry.ifModifiedSince = logField(fields.at(7));
        entry.connection = fields.at(8).toLongLong();
        entry.protocol = fields.at(9);
        entries.append(entry);
    }
    return entries;
}

QVector<NginxLogEntry> NginxServer::accessLog(const QByteArray& uri) const
{
    QVector<NginxLogEntry> entries;
    for (const NginxLogEntry& entry : accessLog()) {
        if (entry.uri == uri)
            entries.append(entry);
    }
    return entries;
}

void NginxServer::clearAccessLog()
{
    // nginx appends (O_APPEND), so truncating in place is safe.
    QFile file(accessLogPath());
    if (file.exists())
        file.resize(0);
}

QString NginxServer::accessLogPath() const
{
    // Empty before the first start(), when there is no folder yet.
    return m_prefix ? m_prefix->filePath(QStringLiteral("access.log")) : QString();
}

QString NginxServer::errorLogPath() const
{
    return m_prefix ? m_prefix->filePath(QStringLiteral("error.log")) : QString();
}
