#include "engine/transfer_sink.h"

#include "engine/run_text.h"
#include "support/disk_sync.h"

#include <QFileInfo>
#include <QStorageInfo>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

// MD5 and SHA-256 of what a sink writes. The first bytes are held; past `inline_bytes` a thread
// of its own takes over, so digesting a large file overlaps with its transfer instead of following
// it. A file that stays small is digested when its digests are asked for, on the thread of its
// commit, beside the transfers (whose thread has the network to serve). At most `max_pending` bytes wait for
// it (the writer waits beyond that), so memory stays bounded whatever the link's speed.
class Transfer_Sink::Digests
{
public:
    explicit Digests(bool with_sha256) : with_sha256(with_sha256) {}
    ~Digests() { finish(); }

    void take(const char *data, qint64 size)
    {
        // Bytes an earlier run's MD5 state stands for already go to SHA-256 alone.
        if (total < md5_from) {
            const qint64 before = qMin(size, md5_from - total);
            take_into(false, data, before);
            data += before;
            size -= before;
        }
        if (size > 0)
            take_into(true, data, size);
    }

    // On a new stream (nothing taken yet): MD5 goes on from `state`, which stands for the first
    // bytes of what will be taken, at most `limit` of them. Returns how many, or -1 (nothing
    // changed) when it does not. A state is only a shortcut for a file's MD5, never a proof of its
    // bytes: it is taken only where SHA-256 still goes over every one of them.
    qint64 continue_md5(const QByteArray &state, qint64 limit)
    {
        Digest_Stream resumed(Digest_Kind::Md5);
        const qint64 at = resumed.restore_state(state);
        if (!with_sha256 || total != 0 || at <= 0 || at > limit)
            return -1;
        lanes[0].digest.restore_state(state);
        md5_from = at;
        return at;
    }

    // One digest fed directly on the caller's thread, by a reader of its own: no queue, no copy.
    // Not mixed with take() on the same stream.
    void add_to(Digest_Kind kind, const char *data, qint64 size)
    {
        if (kind == Digest_Kind::Md5) {
            lanes[0].digest.add(data, size);
            md5_added(size);
        } else if (with_sha256) {
            lanes[1].digest.add(data, size);
        }
    }

    // The MD5's state, written down every `checkpoint_bytes` of it on its own thread: a new one
    // once, else empty.
    QByteArray md5_checkpoint()
    {
        if (!checkpoint_ready.load(std::memory_order_acquire))
            return QByteArray();
        std::lock_guard<std::mutex> lock(mutex);
        checkpoint_ready.store(false, std::memory_order_relaxed);
        return std::exchange(checkpoint, QByteArray());
    }

    QString md5_hex()
    {
        finish();
        return lanes[0].hex;
    }
    QString sha256_hex()
    {
        finish();
        return lanes[1].hex;
    }
    bool on_threads() const { return started; }
    bool holding() const { return !held.isEmpty(); }

private:
    static constexpr qint64 inline_bytes = 256 * 1024;
    static constexpr qint64 checkpoint_bytes = 8 * 1024 * 1024;
    static constexpr qint64 max_pending = 2 * 1024 * 1024;
    static constexpr qint64 piece_bytes = 1024 * 1024;
    static constexpr qint64 gather_bytes = 256 * 1024;

    struct Lane
    {
        explicit Lane(Digest_Kind kind) : digest(kind) {}
        Digest_Stream digest;
        std::deque<QByteArray> queue;
        qint64 pending = 0;
        std::thread worker;
        QString hex;
        qint64 since_checkpoint = 0; // bytes digested since the state was last written down
    };

    int lane_count() const { return with_sha256 ? 2 : 1; }

    void take_into(bool with_md5, const char *data, qint64 size)
    {
        const int first = with_md5 ? 0 : 1;
        if (!started && total + size <= inline_bytes) {
            if (first == 0) {
                if (held.isEmpty())
                    held.reserve(int(inline_bytes));
                held.append(data, int(size));
            } else {
                for (int k = first; k < lane_count(); ++k)
                    lanes[k].digest.add(data, size);
            }
            total += size;
            return;
        }
        if (!started) {
            started = true;
            // One thread per digest: together they keep up with a fast network, one alone does not.
            for (int k = 0; k < lane_count(); ++k)
                lanes[k].worker = std::thread([this, k] { run(lanes[k]); });
            if (!held.isEmpty())
                hand_over(std::exchange(held, QByteArray()), 0);
        }
        total += size;
        // Small blocks (TLS hands a body over a few KB at a time) are gathered first: handing
        // each to the digest threads on its own costs a wake-up of both per block, which at that
        // size costs more than the digests themselves.
        if (!gathered.isEmpty() && gathered_first != first)
            hand_over_gathered();
        if (gathered.isEmpty() && size >= gather_bytes) {
            // In pieces, so a large block held in memory (a rebuilt file) is not copied whole.
            // Each piece is copied once and shared by the lanes.
            for (qint64 at = 0; at < size; at += piece_bytes)
                hand_over(QByteArray(data + at, int(qMin(piece_bytes, size - at))), first);
            return;
        }
        if (gathered.isEmpty())
            gathered.reserve(int(gather_bytes));
        gathered.append(data, int(size));
        gathered_first = first;
        if (gathered.size() >= gather_bytes)
            hand_over_gathered();
    }

    void hand_over_gathered() { hand_over(std::exchange(gathered, QByteArray()), gathered_first); }

    // Queues `chunk` for the digests from lane `first` on, once every lane has room for it.
    void hand_over(const QByteArray &chunk, int first)
    {
        std::unique_lock<std::mutex> lock(mutex);
        room.wait(lock, [this] {
            for (int k = 0; k < lane_count(); ++k)
                if (lanes[k].pending >= max_pending)
                    return false;
            return true;
        });
        for (int k = first; k < lane_count(); ++k) {
            lanes[k].queue.push_back(chunk);
            lanes[k].pending += chunk.size();
        }
        work.notify_all();
    }

    void run(Lane &lane)
    {
        for (;;) {
            QByteArray chunk;
            {
                std::unique_lock<std::mutex> lock(mutex);
                work.wait(lock, [this, &lane] { return !lane.queue.empty() || ending; });
                if (lane.queue.empty())
                    return;
                chunk = std::move(lane.queue.front());
                lane.queue.pop_front();
            }
            lane.digest.add(chunk.constData(), chunk.size());
            if (&lane == &lanes[0])
                md5_added(chunk.size());
            std::lock_guard<std::mutex> lock(mutex);
            lane.pending -= chunk.size();
            room.notify_one();
        }
    }

    // On the thread that digests MD5, after it took `size` bytes more.
    void md5_added(qint64 size)
    {
        lanes[0].since_checkpoint += size;
        if (lanes[0].since_checkpoint < checkpoint_bytes)
            return;
        lanes[0].since_checkpoint = 0;
        QByteArray state = lanes[0].digest.saved_state();
        std::lock_guard<std::mutex> lock(mutex);
        checkpoint = std::move(state);
        checkpoint_ready.store(true, std::memory_order_release);
    }

    void finish()
    {
        if (finished)
            return;
        finished = true;
        if (!held.isEmpty()) {
            for (int k = 0; k < lane_count(); ++k)
                lanes[k].digest.add(held.constData(), held.size());
            held = QByteArray();
        }
        if (started) {
            if (!gathered.isEmpty())
                hand_over_gathered();
            {
                std::lock_guard<std::mutex> lock(mutex);
                ending = true;
            }
            work.notify_all();
            for (int k = 0; k < lane_count(); ++k)
                lanes[k].worker.join();
        }
        lanes[0].hex = lanes[0].digest.hex();
        if (with_sha256)
            lanes[1].hex = lanes[1].digest.hex();
    }

    const bool with_sha256;
    Lane lanes[2] = {Lane(Digest_Kind::Md5), Lane(Digest_Kind::Sha256)};
    qint64 total = 0;
    bool started = false;
    QByteArray held;        // the first bytes, digested when the digests are asked for
    QByteArray gathered;    // taken, not yet handed to the lanes
    int gathered_first = 0; // the first lane it goes to
    std::mutex mutex;
    std::condition_variable work;
    std::condition_variable room;
    bool ending = false;
    bool finished = false;
    qint64 md5_from = 0; // the MD5 went on from a state that stands for this many bytes
    QByteArray checkpoint;
    std::atomic<bool> checkpoint_ready{false};
};

Transfer_Sink::Transfer_Sink()
{
    reset_digests();
}

Transfer_Sink::~Transfer_Sink() = default;

void Transfer_Sink::reset_digests()
{
    digests = std::make_unique<Digests>(sha256_wanted);
    written = 0;
    written_behind = 0;
}

void Transfer_Sink::write_behind(QFileDevice &file, bool all)
{
    // Staged files are flushed once, together, before they are installed: with a lot of memory the
    // system would otherwise start writing the downloads only then, and the flush would wait for
    // all of them.
    constexpr qint64 step = 8 * 1024 * 1024;
    constexpr qint64 small = 256 * 1024;
    if (written - written_behind < (all ? small : step) || !file.flush())
        return;
    start_writeback(file.handle(), written_behind, written - written_behind);
    written_behind = written;
}

bool Transfer_Sink::commits_beside() const
{
    return digests->holding() || digests->on_threads();
}

void Transfer_Sink::count_bytes(const char *data, qint64 size)
{
    digests->take(data, size);
    written += size;
}

void Transfer_Sink::digest_into(Digest_Kind kind, const char *data, qint64 size)
{
    digests->add_to(kind, data, size);
}

qint64 Transfer_Sink::continue_md5(const QByteArray &state, qint64 limit)
{
    return digests->continue_md5(state, limit);
}

QByteArray Transfer_Sink::md5_checkpoint()
{
    return digests->md5_checkpoint();
}

void Transfer_Sink::skip_sha256()
{
    sha256_wanted = false;
    reset_digests();
}

QString Transfer_Sink::md5()
{
    return digests->md5_hex();
}

QString Transfer_Sink::sha256()
{
    return digests->sha256_hex();
}

Result Transfer_Sink::restart()
{
    return Result::failure(Run_Text::tr("the server sent the whole file where only its rest was asked for"));
}

QString Transfer_Sink::write_failure(const QFileDevice &file)
{
    const QStorageInfo storage(QFileInfo(target_path).absolutePath());
    if (storage.isValid() && storage.bytesAvailable() < (1 << 20)) {
        disk_full = true;
        return Run_Text::tr("the disk is full: %1 bytes free on %2")
            .arg(storage.bytesAvailable())
            .arg(storage.rootPath());
    }
    if (file.error() != QFileDevice::NoError)
        return file.errorString();
    return Run_Text::tr("the file could not be written whole");
}
