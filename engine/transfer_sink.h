#pragma once

#include "support/digest.h"
#include "support/result.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <memory>
#include <vector>

class QTemporaryFile;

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
    virtual bool commits_beside() const { return false; }
    // The transfer failed: the target is as before (or keeps what arrived, to be resumed).
    virtual void discard() = 0;

    QString path() const { return target_path; }
    // The digests of everything written; they end the digesting.
    QString md5();
    QString sha256();
    // Only the MD5 is wanted (the manifest gives no SHA-256): sha256() is empty then. Called before
    // anything is written.
    void skip_sha256();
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
    // The MD5's state, taken on its own thread every 32 MB: a new one once, else empty.
    QByteArray md5_checkpoint();
    // Whether the digests run on threads of their own (the file is not small): the last of them
    // is then waited for at the end.
    bool digesting_beside() const;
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

// The target is replaced only by a whole body: the old file survives any failure byte for byte.
// The body goes to a new temporary file beside the target, renamed over it at the end; a link
// standing at the target is replaced, never written through.
class Atomic_Sink : public Transfer_Sink
{
public:
    explicit Atomic_Sink(const QString &path);
    ~Atomic_Sink() override;

    Result open() override;
    Result write(const char *data, qint64 size) override;
    Result commit() override;
    void discard() override;

private:
    std::unique_ptr<QTemporaryFile> file;
    QString temporary_path;
};

// A staged download, written in place and never flushed one by one (the install flushes all of
// them once). What arrived before a failure, a stop or a crash stays, with the validator it was
// served with beside it ("<path>.validators"), and the next try asks for the rest of it. Beside
// the validator goes the MD5's state every 32 MB, so that the next try need not take the MD5 of
// the kept part again (its SHA-256 it takes all the same).
class Partial_Sink : public Transfer_Sink
{
public:
    // `url` is where the body comes from: a partial file of another address is not resumed.
    Partial_Sink(const QString &path, const QString &url);
    ~Partial_Sink() override;

    Result open() override;
    qint64 resume_from() const override { return kept; }
    QByteArray resume_validator() const override { return kept_validator; }
    void keep_validator(const QByteArray &validator, qint64 body_size) override;
    Result restart() override;
    void resume_refused() override { refused = true; }
    Result write(const char *data, qint64 size) override;
    Result commit() override;
    // A resumed file's digests may still be far behind its end: the kept part is read back at the
    // speed of MD5, the rest arrives at the network's.
    bool commits_beside() const override { return !read_backs.empty(); }
    void discard() override;

    static QString validators_path(const QString &path) { return path + ".validators"; }
    // Smaller bodies are fetched again whole rather than resumed: not worth a file of their own.
    static constexpr qint64 resumable_size = 1024 * 1024;

private:
    class Read_Back;

    void forget_validators();
    void write_validators();
    bool open_kept();
    void stop_reading_back();

    QString url;
    QFile file;
    // A resumed file's digests, taken from the file itself on threads of their own, one a digest.
    std::vector<std::unique_ptr<Read_Back>> read_backs;
    bool validators_written = false; // a validators file is beside the partial one
    qint64 kept = 0;
    QByteArray kept_validator;
    QByteArray served_validator; // of the body now arriving, when it is kept for a later try
    QByteArray md5_state;        // the last one written down, or the one the kept part came with
    bool refused = false;
};
