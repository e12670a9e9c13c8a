#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

class Transfer;
class Transfer_Pool;

// The web ini's download: asked for with the validators of the copy kept from the last check (a
// 304 keeps that copy, told as the download of it), then its signature fetched and checked when
// the installation trusts keys. It writes the download's lines and reports one outcome.
class Manifest_Fetch : public QObject
{
    Q_OBJECT

public:
    struct Request
    {
        QString url;              // the web ini's address
        QString dir;              // where its copy is kept (and its validators beside it)
        bool verify = true;       // check its signature when keys are given
        QStringList keys;         // trusted public keys; none: the web ini is not signed
        qint64 installed_serial = 0;
    };
    struct Outcome
    {
        enum class Kind
        {
            Fetched,
            Failed,  // nothing usable arrived
            Refused, // it arrived, but its signature does not vouch for it
        };
        Kind kind = Kind::Failed;
        QString reason;
        bool not_modified = false; // the kept copy, answered with 304
        bool told = false;         // the reason was already a window line of its own
    };

    explicit Manifest_Fetch(Transfer_Pool &pool, QObject *parent = nullptr);

    void start(const Request &request);
    QString target_path() const { return target; }

signals:
    void line(const QString &text);
    void note(const QString &text);
    // The web ini's own transfer (a view shows its progress).
    void transfer_started(Transfer *transfer);
    void finished(const Manifest_Fetch::Outcome &outcome);

private:
    void request_copy(bool with_validators);
    void arrived(Transfer *transfer);
    // Answered with 304 for a kept copy whose digest is not the one written down beside it.
    bool stale_copy(const Transfer *transfer) const;
    void check_signature(Transfer *signature);
    void finish(Outcome::Kind kind, const QString &reason = QString(), bool told = false);

    Transfer_Pool &pool;
    Request request;
    QString target;
    QString vouched_md5; // of the kept copy, as written down beside it, when asked for with its validators
    bool refetching = false;
    bool not_modified = false;
};
