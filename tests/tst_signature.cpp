#include "build_config.h"
#include "engine/signature.h"
#include "engine/update_run.h"
#include "support/local_nginx.h"
#include "support/run_probe.h"
#include "support/sandbox.h"
#include "tools/release_publisher.h"

#include <QDir>
#include <QTextStream>
#include <QtTest>

#ifdef Q_OS_WIN
#include <windows.h>

#include <aclapi.h>
#endif

namespace {

const QByteArray main_program = "#!/bin/sh\npwd > started.txt\n";

} // namespace

class Tst_Signature : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void keygen_writes_a_private_key_file();
    void signatures_data();
    void signatures();
    void oversized_manifest_is_refused();

private:
    QString publish_signed(const QString &key_path, qint64 serial);
    void run_until_end();

    QTemporaryDir work;
    std::unique_ptr<Local_Nginx> nginx;
    QString key_a, key_b;       // private key files
    QString public_a, public_b; // their public keys
    int products = 0;
    std::unique_ptr<Sandbox> box;
    std::unique_ptr<Update_Run> run;
    std::unique_ptr<Run_Probe> probe;
};

namespace {

bool readable_by_owner_alone(const QString &path)
{
#ifdef Q_OS_WIN
    // One entry in a protected access list: the owner's.
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoW(reinterpret_cast<LPCWSTR>(QDir::toNativeSeparators(path).utf16()),
                              SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | OWNER_SECURITY_INFORMATION, nullptr,
                              nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS)
        return false;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(descriptor, &control, &revision);
    const bool alone = dacl && dacl->AceCount == 1 && (control & SE_DACL_PROTECTED);
    LocalFree(descriptor);
    return alone;
#else
    return (QFile::permissions(path) & 0x0077) == QFileDevice::Permissions();
#endif
}

} // namespace

void Tst_Signature::initTestCase()
{
    QDir().mkpath(work.path() + "/site");
    nginx = std::make_unique<Local_Nginx>(work.path() + "/site");
    QString error;
    QVERIFY2(nginx->start(&error), qPrintable(error));
    for (auto [path, key] : {std::pair<QString *, QString *>{&key_a, &public_a}, {&key_b, &public_b}}) {
        const signature::Key_Pair pair = signature::generate();
        *path = work.path() + "/key" + QString::number(products++) + ".pem";
        write_file(*path, pair.private_pem);
        *key = pair.public_base64;
    }
}

void Tst_Signature::cleanup()
{
    probe.reset();
    run.reset();
    box.reset();
}

void Tst_Signature::keygen_writes_a_private_key_file()
{
    QString out_text, err_text;
    QTextStream out(&out_text), err(&err_text);
    Release_Publisher publisher(out, err);
    const QString path = work.path() + "/new.pem";
    QCOMPARE(publisher.keygen(path), 0);
#ifdef Q_OS_WIN
    if (GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version"))
        QSKIP("wine keeps no access lists on the Linux file system; it reports its own");
#endif
    QVERIFY(readable_by_owner_alone(path)); // nobody else may read it
    const QByteArray pem = read_file(path);
    QVERIFY(pem.startsWith("-----BEGIN PRIVATE KEY-----"));
    QCOMPARE(out_text.trimmed(), signature::public_key_of(pem));
    QVERIFY(!out_text.contains("PRIVATE"));
    QCOMPARE(publisher.keygen(path), 1); // never overwritten
    QCOMPARE(read_file(path), pem);
}

QString Tst_Signature::publish_signed(const QString &key_path, qint64 serial)
{
    const QString product = "S" + QString::number(++products);
    const QString release = work.path() + "/release-" + product;
    QDir().mkpath(release + "/bin");
    write_file(release + "/bin/app", main_program);
    QDir().mkpath(release + "/lib");
    write_file(release + "/lib/libcore.so", "new library");

    Publish_Options options;
    options.release_dir = release;
    options.output_dir = work.path() + "/site/" + product;
    options.product = product;
    options.platform = "linux";
    options.edition = "L0002";
    options.main_program = "bin/app";
    options.base_url = nginx->base_url() + "/" + product;
    options.write_update_ini = true;
    options.sign_key_path = key_path;
    options.serial = serial;
    QString out_text, err_text;
    QTextStream out(&out_text), err(&err_text);
    if (Release_Publisher(out, err).publish(options) != 0)
        qWarning() << err_text;

    box = std::make_unique<Sandbox>(product);
    box->write("bin/app", main_program);
    box->write("lib/libcore.so", "old library");
    return options.output_dir + "/update/latest/inf_" + product + "_linux.ini";
}

void Tst_Signature::run_until_end()
{
    run = std::make_unique<Update_Run>(box->root());
    run->set_application_dir(box->updater_dir()); // logs stay in the sandbox
    run->chain_steps();
    run->set_start_main_program(false);
    run->set_platform_test([] { return false; }); // the releases here are Linux editions
    probe = std::make_unique<Run_Probe>(*run);
    run->check(box->root() + "/Config/update.ini",
               nginx->base_url() + "/" + box->product() + "/update/latest/inf");
    QTRY_VERIFY_WITH_TIMEOUT(probe->ended, 30000);
}

void Tst_Signature::signatures_data()
{
    QTest::addColumn<QString>("case_name");
    QTest::addColumn<QString>("expected");
    QTest::newRow("round trip") << "round trip"
                                << "The web ini signature is valid.";
    QTest::newRow("rotation: new key") << "rotation new"
                                       << "The web ini signature is valid.";
    QTest::newRow("rotation: old key") << "rotation old"
                                       << "The web ini signature is valid.";
    QTest::newRow("one byte changed") << "tampered"
                                      << "The web ini is refused: the signature does not match";
    QTest::newRow("untrusted key") << "untrusted"
                                   << "The web ini is refused: the signature does not match";
    QTest::newRow("missing signature") << "missing"
                                       << "The web ini is refused: its signature is missing.";
    QTest::newRow("truncated signature") << "truncated"
                                         << "The web ini is refused: the signature is not a base64";
    QTest::newRow("not base64") << "garbage"
                                << "The web ini is refused: the signature is not a base64";
    QTest::newRow("rollback") << "rollback"
                              << "The web ini is refused as a rollback";
    QTest::newRow("expired") << "expired"
                             << "The web ini is refused as stale";
    QTest::newRow("SHA-256 mismatch") << "sha256"
                                      << "The downloaded file 2 does not match the web ini: SHA-256";
    QTest::newRow("signed for another product") << "product"
                                                << "Name: names the product Other, not ";
    QTest::newRow("signed for another platform") << "platform"
                                                 << "Platform: is for the platform win, not linux";
    QTest::newRow("signed Windows edition") << "edition letter"
                                            << "Edition: does not begin with L, the letter of this platform";
    QTest::newRow("not signed") << "unsigned"
                                << "The web ini is not signed";
}

void Tst_Signature::signatures()
{
    QFETCH(QString, case_name);
    QFETCH(QString, expected);
    const bool signed_by_b = case_name == "rotation new" || case_name == "untrusted";
    const QString manifest = publish_signed(signed_by_b ? key_b : key_a, case_name == "rollback" ? 50 : 1000);
    QVERIFY(QFile::exists(manifest + ".sig"));

    QString trusted = public_a;
    if (case_name.startsWith("rotation"))
        trusted = public_a + " " + public_b;
    QString extra = "Serial=" + QString(case_name == "rollback" ? "100" : "999") + "\n";
    if (case_name != "unsigned")
        extra += "PublicKey=\"" + trusted + "\"\n";
    box->write_update_ini("L0001", nginx->base_url() + "/" + box->product(), extra);

    // Crafted manifests are signed again with the vendor's key: only the named fault remains.
    auto resign = [&](const QByteArray &bytes) {
        write_file(manifest, bytes);
        QString error;
        QString signature_text;
        signature::sign(read_file(key_a), bytes, &signature_text);
        write_file(manifest + ".sig", signature_text.toLatin1());
    };
    const QByteArray bytes = read_file(manifest);
    if (case_name == "tampered")
        write_file(manifest, QByteArray(bytes).replace("Count=3", "Count=2"));
    else if (case_name == "missing")
        QFile::remove(manifest + ".sig");
    else if (case_name == "truncated")
        write_file(manifest + ".sig", read_file(manifest + ".sig").left(40));
    else if (case_name == "garbage")
        write_file(manifest + ".sig", "!!!! not a signature !!!!");
    else if (case_name == "expired")
        resign(QByteArray(bytes).replace("[Current]\n", "[Current]\nExpires=2020-01-01T00:00:00Z\n"));
    else if (case_name == "product")
        resign(QByteArray(bytes).replace("Name=\"" + box->product().toUtf8() + "\"", "Name=Other"));
    else if (case_name == "platform")
        resign(QByteArray(bytes).replace("Platform=linux", "Platform=win"));
    else if (case_name == "edition letter")
        resign(QByteArray(bytes).replace("Edition=\"L0002\"", "Edition=\"W0002\""));
    else if (case_name == "sha256") {
        const QByteArray real = QCryptographicHash::hash("new library", QCryptographicHash::Sha256).toHex();
        QVERIFY(bytes.contains(real));
        resign(QByteArray(bytes).replace(real, QByteArray(64, 'a')));
    }

    const auto before = Sandbox::installed(box->root());
    run_until_end();
    // Without keys the window's lines are those of an unsigned updater; the record says so.
    if (case_name == "unsigned")
        QVERIFY(probe->noted_starting(expected) && !probe->has_starting(expected));
    else
        QVERIFY2(probe->has_starting(expected), qPrintable(probe->lines.join('\n')));
    // The signature's own download is not one of the window's lines.
    QVERIFY(!probe->has_starting(box->product() + "_linux.ini.sig download finished!") &&
            probe->lines.filter(".sig download finished!").isEmpty());
    const bool accepted = expected == "The web ini signature is valid." || case_name == "unsigned";
    if (accepted) {
        QVERIFY(probe->has("Update progress finished."));
        QCOMPARE(probe->outcome, Run_Outcome::Updated);
        QCOMPARE(box->read("lib/libcore.so"), QByteArray("new library"));
        QVERIFY(box->read("Config/update.ini").contains("Serial=1000"));
    } else {
        QVERIFY(!probe->has("Ready to update...") || case_name == "sha256");
        QCOMPARE(Sandbox::installed(box->root()), before);
        QCOMPARE(box->logs().size(), 1); // the refusal is logged
        QVERIFY(box->last_log().contains(expected));
    }
}

void Tst_Signature::oversized_manifest_is_refused()
{
    const QString manifest = publish_signed(key_a, 1000);
    box->write_update_ini("L0001", nginx->base_url() + "/" + box->product(),
                          "PublicKey=\"" + public_a + "\"\n");
    QFile file(manifest);
    QVERIFY(file.open(QIODevice::Append));
    const QByteArray padding(1 << 20, ';');
    for (qint64 written = 0; written <= UPDATER_MANIFEST_MAX_BYTES; written += padding.size())
        file.write(padding);
    file.close();
    const auto before = Sandbox::installed(box->root());
    run_until_end();
    QVERIFY2(probe->has_starting("Download failed: "), qPrintable(probe->lines.join('\n')));
    QVERIFY(probe->lines.filter("larger than").size() == 1);
    QVERIFY(!probe->has("Download web ini finish."));
    QCOMPARE(Sandbox::installed(box->root()), before);
    QFile::remove(manifest);
}

QTEST_GUILESS_MAIN(Tst_Signature)
#include "tst_signature.moc"
