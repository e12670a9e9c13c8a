#pragma once

#include "support/host_process.h"

#include <QString>
#include <QTemporaryDir>

// An nginx from the system serving `doc_root` on a free 127.0.0.1 port, for as long as the
// object lives. With TLS it uses a certificate for 127.0.0.1 signed by a CA made for the test.
class Local_Nginx
{
public:
    enum class Scheme
    {
        Http,
        Https,
        Https_Http2, // HTTPS, offering HTTP/2 as well
    };

    // `extra` is added to the server block (locations, redirects).
    explicit Local_Nginx(const QString &doc_root, Scheme scheme = Scheme::Http, const QString &extra = {});
    ~Local_Nginx();

    // Starts nginx; after a stop(), on the port it had before.
    bool start(QString *error);
    void stop();
    quint16 port() const { return listen_port; }
    QString base_url() const;
    QString ca_certificate_path() const { return work.path() + "/ca.pem"; }

    // Makes the test CA trusted by this process's Qt TLS (and nothing else).
    void trust_ca() const;

    static quint16 free_port();
    static bool make_certificates(const QString &dir, QString *error);

private:
    QString root;
    Scheme scheme;
    QString extra;
    QTemporaryDir work;
    Host_Process process;
    quint16 listen_port = 0;
};
