#pragma once

#include "support/digest.h"
#include "support/result.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <memory>

// Where a transfer's body goes. A sink writes the file and takes its MD5 and SHA-256 from the
// bytes as they are written, so nothing is read again.
class Transfer_Sink
{
public:
    Transfer_Sink();
    virtual ~Transfer_Sink();

    // Prepares the target; fails when it cannot be written.
    virtual Result open() = 0;
    // The body bytes already at the target from an earlier try, and the validator (ETag or
    // Last-Modified) they were served with: the transfer asks for the rest only.
    virtual qint64 resume_from() const { return 0; }
    virtual QByteArray resume_validator() const { return QByteArray(); }
    // The validator of the body now arriving (`body_size` bytes, -1 when not told), kept so a
    // later try can resume it.
    virtual void keep_validator(const QByteArray &validator, qint64 body_size)
    {
        Q_UNUSED(validator)
        Q_UNUSED(body_size)
    }
    // The server sends the whole body after all: what the target held is dropped.
    virtual Result restart();
    // The server answered the request for the rest with an error (416 above all): what the target
    // held cannot be continued and goes when the transfer ends.
    virtual void resume_refused() {}
    virtual Result write(const char *data, qint64 size) = 0;
    // The body is complete: the target holds it.
    virtual Result commit() = 0;
    // The commit has work enough left (digests still running, a file to rebuild) to be done on
    // a thread of its own, beside the other transfers: commit(), md5() and sha256() are then called
    // there, one after another.
    // By default, when the digests have work left (a small file's bytes are digested then).
    virtual bool commits_beside() const;
    // The transfer failed: the target is as before (or keeps what arrived, to be resumed).
    virtual void discard() = 0;

    QString path() const { return target_path; }
    // The digests of everything written; they end the digesting.
    QString md5();
    QString sha256();
    // Only the MD5 is wanted (the manifest gives no SHA-256): sha256() is empty then. Called before
    // anything is written.
    void skip_sha256();
    bool wants_sha256() const { return sha256_wanted; }
    qint64 bytes_written() const { return written; }
    // Whether the last failure was a full disk (what was staged may then be worth removing).
    bool disk_was_full() const { return disk_full; }

protected:
    // What a sink writes to its file passes through here: digested and counted.
    void count_bytes(const char *data, qint64 size);
    // Digested by one digest only: bytes counted already, given to it in order by a thread that
    // feeds nothing else to it (a reader of its own). Not mixed with count_bytes().
    void digest_into(Digest_Kind kind, const char *data, qint64 size);
    void reset_digests();
    // Before anything is digested: the MD5 goes on from a state an earlier run wrote down (see
    // md5_checkpoint), standing for at most the first `limit` bytes. Returns how many bytes it
    // stands for, or -1 when it cannot be taken.
    qint64 continue_md5(const QByteArray &state, qint64 limit);
    // The MD5's state, taken on its own thread every 8 MB: a new one once, else empty.
    QByteArray md5_checkpoint();
    QString write_failure(const QFileDevice &file);
    // After a write to `file`: every few MB, what was written is sent on its way to the disk; at
    // the end (`all`), the rest of a file that is not small.
    void write_behind(QFileDevice &file, bool all = false);

    QString target_path;
    bool sha256_wanted = true;
    qint64 written = 0;
    qint64 written_behind = 0; // bytes already on their way to the disk
    bool disk_full = false;

private:
    class Digests;
    std::unique_ptr<Digests> digests;
};
