#include "engine/digest_cache.h"
#include "support/file_stamp.h"
#include "support/sandbox.h"

#include <QDateTime>
#include <QDir>
#include <QtTest>

namespace {

const QByteArray content = "the file as it was digested";

// A file last written well before now, so its record is not "racy".
void write_old(const QString &path, const QByteArray &bytes)
{
    write_file(path, bytes);
    QFile file(path);
    file.open(QIODevice::ReadWrite);
    file.setFileTime(QDateTime::currentDateTime().addSecs(-60), QFileDevice::FileModificationTime);
}

} // namespace

class Tst_Digest_Cache : public QObject
{
    Q_OBJECT

private slots:
    void remembered_until_the_file_changes_data();
    void remembered_until_the_file_changes();
    void racy_record_is_not_trusted();
    void corrupt_or_foreign_cache_is_ignored_data();
    void corrupt_or_foreign_cache_is_ignored();
    void stamps_read_in_a_row();
    void records_of_any_name_are_read_back();
    void large_cache_read_back_whole();
    void changed_records_are_appended_data();
    void changed_records_are_appended();
};

void Tst_Digest_Cache::remembered_until_the_file_changes_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("trusted");
    QTest::newRow("nothing changed") << "none" << true;
    QTest::newRow("content changed, same size") << "content" << false;
    QTest::newRow("touched") << "touch" << false;
    QTest::newRow("changed, modification time set back") << "content, time back" << false;
    QTest::newRow("replaced by another file") << "replaced" << false;
}

void Tst_Digest_Cache::remembered_until_the_file_changes()
{
    QFETCH(QString, change);
    QFETCH(bool, trusted);
    Sandbox box;
    const QString path = box.root() + "/data/file.bin";
    write_old(path, content);
    const QDateTime old_time = QFileInfo(path).lastModified();
    const QString md5 = Sandbox::md5(content);
    {
        Digest_Cache cache(box.root(), box.root() + "/TEMP/digest.cache");
        cache.record(path, stamp_of(path), Digest_Cache::now_ns(), md5, QString());
        QVERIFY(cache.save());
    }
    QTest::qWait(20); // the change times below differ from the recorded ones
    QFile file(path);
    if (change == "content" || change == "content, time back") {
        write_file(path, QByteArray(content).replace("as it was", "otherwise"));
        QCOMPARE(QFileInfo(path).size(), qint64(content.size() + 0));
        if (change == "content, time back") {
            file.open(QIODevice::ReadWrite);
            QVERIFY(file.setFileTime(old_time, QFileDevice::FileModificationTime));
            file.close();
        }
    } else if (change == "touch") {
        file.open(QIODevice::ReadWrite);
        QVERIFY(file.setFileTime(QDateTime::currentDateTime(), QFileDevice::FileModificationTime));
        file.close();
    } else if (change == "replaced") {
        write_old(path + ".new", content);
        QFile::remove(path);
        QVERIFY(QFile::rename(path + ".new", path));
        file.open(QIODevice::ReadWrite);
        file.setFileTime(old_time, QFileDevice::FileModificationTime);
        file.close();
    }
    Digest_Cache cache(box.root(), box.root() + "/TEMP/digest.cache");
    cache.load();
    QCOMPARE(cache.records(), 1);
    QCOMPARE(cache.md5_of(path, stamp_of(path)), trusted ? md5 : QString());
}

void Tst_Digest_Cache::racy_record_is_not_trusted()
{
    // Recorded in the very second the file was written: a later write in that second could have
    // left size and times as they were.
    Sandbox box;
    const QString path = box.root() + "/fresh.bin";
    write_file(path, content);
    Digest_Cache cache(box.root(), box.root() + "/TEMP/digest.cache");
    const File_Stamp stamp = stamp_of(path);
    cache.record(path, stamp, stamp.modified_ns, Sandbox::md5(content), QString());
    QCOMPARE(cache.md5_of(path, stamp), QString());
    cache.record(path, stamp, stamp.modified_ns + 1000000000, Sandbox::md5(content), QString());
    QCOMPARE(cache.md5_of(path, stamp), Sandbox::md5(content));
}

void Tst_Digest_Cache::corrupt_or_foreign_cache_is_ignored_data()
{
    QTest::addColumn<QString>("damage");
    QTest::newRow("cut short") << "cut";
    QTest::newRow("one byte changed") << "flipped";
    QTest::newRow("not a cache") << "garbage";
    QTest::newRow("from another installation") << "foreign";
}

void Tst_Digest_Cache::corrupt_or_foreign_cache_is_ignored()
{
    QFETCH(QString, damage);
    Sandbox box;
    const QString path = box.root() + "/data/file.bin";
    write_old(path, content);
    const QString cache_path = box.root() + "/TEMP/digest.cache";
    {
        Digest_Cache cache(box.root(), cache_path);
        cache.record(path, stamp_of(path), Digest_Cache::now_ns(), Sandbox::md5(content), QString());
        QVERIFY(cache.save());
    }
    QByteArray bytes = read_file(cache_path);
    if (damage == "cut")
        write_file(cache_path, bytes.left(bytes.size() - 20));
    else if (damage == "flipped")
        write_file(cache_path, bytes.replace(Sandbox::md5(content).toLatin1(), QByteArray(32, '0')));
    else if (damage == "garbage")
        write_file(cache_path, "end 1 0\n\x01\x02");
    Sandbox other;
    write_old(other.root() + "/data/file.bin", content);
    const QString root = damage == "foreign" ? other.root() : box.root();
    if (damage == "foreign")
        QVERIFY(QFile::copy(cache_path, other.root() + "/TEMP/digest.cache") ||
                (QDir().mkpath(other.root() + "/TEMP") &&
                 QFile::copy(cache_path, other.root() + "/TEMP/digest.cache")));
    Digest_Cache cache(root, root + "/TEMP/digest.cache");
    cache.load();
    QCOMPARE(cache.records(), 0);
    QCOMPARE(cache.md5_of(root + "/data/file.bin", stamp_of(root + "/data/file.bin")), QString());
    // Rebuilt, it is trusted again.
    cache.record(root + "/data/file.bin", stamp_of(root + "/data/file.bin"), Digest_Cache::now_ns(),
                 Sandbox::md5(content), QString());
    QVERIFY(cache.save());
    Digest_Cache again(root, root + "/TEMP/digest.cache");
    again.load();
    QCOMPARE(again.records(), 1);
}

void Tst_Digest_Cache::changed_records_are_appended_data()
{
    QTest::addColumn<int>("changed");
    QTest::addColumn<bool>("cut");
    QTest::addColumn<int>("seals");
    QTest::newRow("one file changed") << 1 << false << 2;
    QTest::newRow("two appends, the last cut short") << 2 << true << 3;
    QTest::newRow("many changed: written whole") << 10 << false << 1;
}

void Tst_Digest_Cache::changed_records_are_appended()
{
    // After an update only its few files have new records: those are appended to the cache and
    // sealed again, not the whole cache rewritten; a cut-short append costs only itself.
    QFETCH(int, changed);
    QFETCH(bool, cut);
    QFETCH(int, seals);
    Sandbox box;
    const QString cache_path = box.root() + "/TEMP/digest.cache";
    const auto path = [&](int n) { return box.root() + QString("/data/f%1.bin").arg(n); };
    const auto bytes = [](int n, int edition) { return content + QByteArray::number(n * 100 + edition); };
    const int files = 40;
    {
        Digest_Cache cache(box.root(), cache_path);
        for (int n = 0; n < files; ++n) {
            write_old(path(n), bytes(n, 1));
            cache.record(path(n), stamp_of(path(n)), Digest_Cache::now_ns(), Sandbox::md5(bytes(n, 1)),
                         QString());
        }
        QVERIFY(cache.save());
    }
    const QByteArray whole = read_file(cache_path);
    // One update changes the first `changed` files; with `cut`, a second one changes file 0 again
    // and its append is cut short.
    for (int edition = 2; edition <= (cut ? 3 : 2); ++edition) {
        Digest_Cache cache(box.root(), cache_path);
        cache.load();
        QCOMPARE(cache.records(), files);
        for (int n = 0; n < (edition == 2 ? changed : 1); ++n) {
            write_old(path(n), bytes(n, edition));
            cache.record(path(n), stamp_of(path(n)), Digest_Cache::now_ns(), Sandbox::md5(bytes(n, edition)),
                         QString());
        }
        QVERIFY(cache.save());
    }
    const QByteArray written = read_file(cache_path);
    QCOMPARE(written.count("\nend "), seals);
    QCOMPARE(written.startsWith(whole), seals > 1);
    if (cut)
        write_file(cache_path, written.left(written.size() - 10));

    Digest_Cache cache(box.root(), cache_path);
    cache.load();
    QCOMPARE(cache.records(), files);
    for (int n = 0; n < files; ++n) {
        // The last edition each file was recorded with, as far as the sound part of the file goes.
        const int edition = n == 0 && cut ? 3 : n < changed ? 2 : 1;
        const QString remembered = cache.md5_of(path(n), stamp_of(path(n)));
        QCOMPARE(remembered, n == 0 && cut ? QString() : Sandbox::md5(bytes(n, edition)));
    }
    // Whatever was read is written whole again at the next change, and read back sound.
    write_old(path(1), bytes(1, 4));
    cache.record(path(1), stamp_of(path(1)), Digest_Cache::now_ns(), Sandbox::md5(bytes(1, 4)), QString());
    QVERIFY(cache.save());
    Digest_Cache again(box.root(), cache_path);
    again.load();
    QCOMPARE(again.md5_of(path(1), stamp_of(path(1))), Sandbox::md5(bytes(1, 4)));
    QCOMPARE(again.md5_of(path(files - 1), stamp_of(path(files - 1))), Sandbox::md5(bytes(files - 1, 1)));
}

void Tst_Digest_Cache::records_of_any_name_are_read_back()
{
    // Records are read back whatever their files are called: names that begin as a seal does,
    // or hold spaces and other scripts, and paths as long as any file system allows.
    Sandbox box;
    const QString cache_path = box.root() + "/TEMP/digest.cache";
    const QStringList names{"end 0",
                            "end 1 " + QString(32, '0'),
                            "end",
                            "data/end 2 x.bin",
                            "数据/文件 1.txt",
                            "data/" + QString(200, 'n') + "/" + QString(200, 'm')};
    {
        Digest_Cache cache(box.root(), cache_path);
        for (const QString &name : names) {
            write_old(box.root() + "/" + name, name.toUtf8());
            cache.record(box.root() + "/" + name, stamp_of(box.root() + "/" + name), Digest_Cache::now_ns(),
                         Sandbox::md5(name.toUtf8()), QString(64, 'a'));
        }
        QVERIFY(cache.save());
    }
    Digest_Cache cache(box.root(), cache_path);
    cache.load();
    QCOMPARE(cache.records(), names.size());
    for (const QString &name : names)
        QCOMPARE(cache.md5_of(box.root() + "/" + name, stamp_of(box.root() + "/" + name)),
                 Sandbox::md5(name.toUtf8()));
}

void Tst_Digest_Cache::large_cache_read_back_whole()
{
    // A cache larger than the pieces it is read in: records that straddle two pieces are read
    // as whole as the others, and the file stays sound enough to take appended records.
    Sandbox box;
    const QString cache_path = box.root() + "/TEMP/digest.cache";
    const int files = 4000;
    const auto path = [&](int n) {
        return box.root() + QString("/d%1/%2.bin").arg(n % 10).arg(n, 120, 10, QChar('f'));
    };
    {
        Digest_Cache cache(box.root(), cache_path);
        for (int n = 0; n < files; ++n) {
            write_old(path(n), QByteArray::number(n));
            cache.record(path(n), stamp_of(path(n)), Digest_Cache::now_ns(),
                         Sandbox::md5(QByteArray::number(n)), QString());
        }
        QVERIFY(cache.save());
    }
    QVERIFY(QFileInfo(cache_path).size() > 3 * 256 * 1024); // several pieces
    Digest_Cache cache(box.root(), cache_path);
    cache.load();
    QCOMPARE(cache.records(), files);
    for (int n = 0; n < files; ++n)
        QCOMPARE(cache.md5_of(path(n), stamp_of(path(n))), Sandbox::md5(QByteArray::number(n)));
    write_old(path(7), "changed");
    cache.record(path(7), stamp_of(path(7)), Digest_Cache::now_ns(), Sandbox::md5("changed"), QString());
    QVERIFY(cache.save());
    QCOMPARE(read_file(cache_path).count("\nend "), 2);
}

QTEST_GUILESS_MAIN(Tst_Digest_Cache)
#include "tst_digest_cache.moc"

void Tst_Digest_Cache::stamps_read_in_a_row()
{
    // One reader over files in the same directory and in others, and over what is no file: each
    // stamp is the one the file has on its own.
    QTemporaryDir dir;
    const QString root = dir.path();
    write_old(root + "/a/x", "x");
    write_old(root + "/a/y", "y");
    write_old(root + "/b/z", "z");
    QDir().mkpath(root + "/a/folder");
    QStringList paths{"a/x", "a/y", "a/missing", "a/folder", "b/z", "a/x", "none/x", "a/y"};
#ifndef Q_OS_WIN
    QVERIFY(QFile::link(root + "/a/x", root + "/a/link"));
    paths.insert(4, "a/link");
#endif
    Stamp_Reader reader;
    for (const QString &path : paths) {
        const File_Stamp alone = stamp_of(root + "/" + path);
        QVERIFY2(reader.stamp(root + "/" + path) == alone, qPrintable(path));
        QCOMPARE(alone.valid(), path == "a/x" || path == "a/y" || path == "b/z");
    }
}
