#pragma once

#include "engine/transfer_sink.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <memory>
#include <vector>

// A staged download, written in place and never flushed one by one (the install flushes all of
// them once). What arrived before a failure, a stop or a crash stays, with the validator it was
// served with beside it ("<path>.validators"), and the next try asks for the rest of it. Beside
// the validator goes the MD5's state every 8 MB, so that the next try need not take the MD5 of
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
    bool commits_beside() const override { return !read_backs.empty() || Transfer_Sink::commits_beside(); }
    void discard() override;

    static QString validators_path(const QString &path) { return path + ".validators"; }
    // Smaller bodies are fetched again whole rather than resumed: not worth a file of their own.
    static constexpr qint64 resumable_size = 1024 * 1024;

private:
    class Read_Back;
    class Direct_Rest;

    void forget_validators();
    void write_validators();
    bool open_kept();
    void stop_reading_back();
    // What was held for a block past the page cache goes in now, through the ordinary way.
    bool write_held();
    qint64 in_file() const;

    QString url;
    QFile file;
    // A resumed file's digests, taken from the file itself on threads of their own, one a digest.
    std::vector<std::unique_ptr<Read_Back>> read_backs;
    // A resumed file's rest, and a large body's bytes after its first `direct_after`, written past
    // the page cache where the file system allows it (see Direct_Rest).
    std::unique_ptr<Direct_Rest> direct;
    static constexpr qint64 direct_after = 8 * 1024 * 1024;
    bool direct_refused = false;     // the file system would not: the ordinary way, and no more asking
    bool validators_written = false; // a validators file is beside the partial one
    qint64 kept = 0;
    QByteArray kept_validator;
    QByteArray served_validator; // of the body now arriving, when it is kept for a later try
    QByteArray md5_state;        // the last one written down, or the one the kept part came with
    QByteArray next_md5_state;   // taken, to be written down once the file holds its bytes
    qint64 next_md5_state_end = 0;
    bool refused = false;
};
