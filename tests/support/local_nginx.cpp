/*
 * Runs a private nginx out of a temporary directory that holds its configuration, log and
 * certificates. start() makes the certificates if TLS needs them, writes the configuration,
 * launches nginx through Host_Process and returns once the port accepts a connection. The port is
 * chosen there, so base_url() is of use only after start(); with TLS, trust_ca() also has to
 * follow it, as it reads the CA file made on the way.
 */
#include "support/local_nginx.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

namespace {

// Runs openssl in `dir`, against which the relative file names in the arguments resolve.
bool run(const QStringList &arguments, const QString &dir, QString *error)
{
    const auto openssl = Host_Process::run(OPENSSL_EXECUTABLE, arguments, dir, 60000);
    if (openssl.code != 0) {
        *error = "openssl " + arguments.join(' ') + ": " + openssl.err;
        return false;
    }
    return true;
}

} // namespace

Local_Nginx::Local_Nginx(const QString &doc_root, Scheme scheme, const QString &extra)
    : root(doc_root), scheme(scheme), extra(extra)
{
}

Local_Nginx::~Local_Nginx()
{
    stop();
}

// The port is free again once `probe` is gone, so another process can take it before nginx does;
// start() therefore makes several attempts.
quint16 Local_Nginx::free_port()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

bool Local_Nginx::make_certificates(const QString &dir, QString *error)
{
    QFile ext(dir + "/san.ext");
    ext.open(QIODevice::WriteOnly);
    ext.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n");
    ext.close();
    // Each step needs the files of the one before (the CA, then the server's key and request, then
    // the signature), so the chain ends at the first failure.
    return run({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
                "-subj", "/CN=Updater Test CA", "-days", "2"},
               dir, error) &&
           run({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr",
                "-subj", "/CN=127.0.0.1"},
               dir, error) &&
           run({"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                "-out", "server.pem", "-days", "2", "-extfile", "san.ext"},
               dir, error);
}

bool Local_Nginx::start(QString *error)
{
    // An existing CA is kept, so a CA already trusted through trust_ca() stays valid after a
    // restart.
    if (scheme != Scheme::Http && !QFile::exists(ca_certificate_path()) &&
        !make_certificates(work.path(), error))
        return false;

    // Started again after a stop, it comes back on the same port.
    const quint16 earlier_port = listen_port;
    for (int attempt = 0; attempt < 5; ++attempt) {
        listen_port = earlier_port ? earlier_port : free_port();
        const QString w = Host_Process::host_path(work.path());
        QString listen = QString("listen 127.0.0.1:%1").arg(listen_port);
        QString tls;
        if (scheme != Scheme::Http) {
            listen += scheme == Scheme::Https_Http2 ? " ssl http2" : " ssl";
            tls = QString("ssl_certificate %1/server.pem; ssl_certificate_key %1/server.key;").arg(w);
        }
        // "daemon off" keeps nginx the very process that was started, so running() and stop() act
        // on it. All values go in through one arg() call, so a percent sign in `extra` is not
        // taken for a placeholder.
        const QString conf = QString(R"(user root;
worker_processes 1;
daemon off;
error_log %1/error.log;
pid %1/nginx.pid;
events { worker_connections 256; }
http {
  access_log off;
  types { text/plain ini sig; }
  default_type application/octet-stream;
  sendfile on;
  client_body_temp_path %1/tmp; proxy_temp_path %1/tmp; fastcgi_temp_path %1/tmp;
  uwsgi_temp_path %1/tmp; scgi_temp_path %1/tmp;
  server { %2; %3 root "%4"; %5 }
}
)")
                                 .arg(w, listen, tls, Host_Process::host_path(root), extra);
        QFile file(work.path() + "/nginx.conf");
        file.open(QIODevice::WriteOnly);
        file.write(conf.toUtf8());
        file.close();

        // A failed launch ends the attempts at once; only an nginx that launched but does not
        // listen is tried again.
        if (!process.start(NGINX_EXECUTABLE, {"-p", w, "-e", w + "/error.log", "-c", w + "/nginx.conf"}, error)) {
            *error = "nginx did not start: " + *error;
            return false;
        }
        const QDeadlineTimer deadline(10000);
        // An nginx that exits early, for instance because its port is taken, ends the wait before
        // the 10 s are over.
        while (!deadline.hasExpired() && process.running()) {
            QTcpSocket probe;
            probe.connectToHost(QHostAddress::LocalHost, listen_port);
            if (probe.waitForConnected(200))
                return true;
            QThread::msleep(50);
        }
        process.stop();
        QFile log(work.path() + "/error.log");
        log.open(QIODevice::ReadOnly);
        *error = "nginx did not listen: " + log.readAll();
    }
    return false;
}

void Local_Nginx::stop()
{
    process.stop();
}

QString Local_Nginx::base_url() const
{
    return QString("%1://127.0.0.1:%2").arg(scheme == Scheme::Http ? "http" : "https").arg(listen_port);
}

void Local_Nginx::trust_ca() const
{
    // Added to the present default list, so the CAs already in it keep working.
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    auto cas = config.caCertificates();
    cas += QSslCertificate::fromPath(ca_certificate_path());
    config.setCaCertificates(cas);
    QSslConfiguration::setDefaultConfiguration(config);
}
