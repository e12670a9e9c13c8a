/*
 * Runs a publication as a fixed chain of stages on one Publication object, and makes signing keys.
 * Each stage returns an empty string to go on or the reason it stopped; the first reason ends the
 * run through refuse, so no stage works on state that an earlier one failed to prepare. Results go
 * to out, refusals to err with status 1.
 */
#include "tools/release_publisher.h"

#include "engine/signature.h"
#include "tools/publication.h"

#include <QDir>
#include <QFileInfo>
#include <QTextStream>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <unistd.h>
#else
#include <windows.h>

#include <sddl.h>
#endif

namespace {

// Creates `path` readable by its owner only, from the first byte on; never overwrites.
bool write_private_file(const QString &path, const QByteArray &bytes)
{
#ifdef Q_OS_UNIX
    // O_EXCL fails on a name that exists, even a dangling link, so a file that appears after
    // keygen's own check is still not overwritten. The mode applies at creation, leaving no moment
    // with wider access.
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0)
        return false;
    const bool written = ::write(fd, bytes.constData(), size_t(bytes.size())) == bytes.size();
    // close stands first so that it runs whatever the write gave; its failure counts too, as some
    // file systems report a write error only then.
    return ::close(fd) == 0 && written;
#else
    // Created with an access list that names its owner alone and inherits nothing from the
    // folder, so no other local user can read the key at any moment.
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return false;
    DWORD size = 0;
    // Expected to fail: without a buffer it only sets size to the bytes the user's entry needs.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    QByteArray user_info(int(size), '\0');
    const bool have_user = GetTokenInformation(token, TokenUser, user_info.data(), size, &size);
    CloseHandle(token);
    LPWSTR sid_text = nullptr;
    if (!have_user ||
        !ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER *>(user_info.data())->User.Sid, &sid_text))
        return false;
    // P blocks inheritance, and the single entry allows (A) full file access (FA) to this SID; the
    // list grants nothing to anyone it does not name.
    const QString sddl = "D:P(A;;FA;;;" + QString::fromWCharArray(sid_text) + ")";
    LocalFree(sid_text);
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(reinterpret_cast<LPCWSTR>(sddl.utf16()),
                                                              SDDL_REVISION_1,
                                                              &attributes.lpSecurityDescriptor, nullptr))
        return false;
    // CREATE_NEW fails on an existing file, as O_EXCL does, and share mode 0 keeps others from
    // opening it while it is written.
    const HANDLE file =
        CreateFileW(reinterpret_cast<LPCWSTR>(QDir::toNativeSeparators(path).utf16()), GENERIC_WRITE, 0,
                    &attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    // The descriptor is needed only during creation, so it is freed before the result is examined,
    // on success and failure alike.
    LocalFree(attributes.lpSecurityDescriptor);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    DWORD written = 0;
    const bool all = WriteFile(file, bytes.constData(), DWORD(bytes.size()), &written, nullptr) &&
                     written == DWORD(bytes.size());
    return CloseHandle(file) && all;
#endif
}

} // namespace

void Release_Publisher::print_next_steps(const Publish_Options &o, const QString &public_key,
                                         const QString &update_ini)
{
    out << "Next steps:\n";
    out << "  1. Upload " << o.output_dir << "/update/files/ to " << o.base_url
        << "/update/files/ first, then " << o.output_dir << "/update/latest/ to " << o.base_url
        << "/update/latest/, so no manifest names a file that is not there yet.\n";
    // An empty key means the manifest was not signed.
    if (!public_key.isEmpty())
        out << "  2. Installations must trust the public key " << public_key
            << " (Current/PublicKey in their Config/update.ini).\n";
    else
        out << "  2. The manifest is not signed: installations cannot tell it from a forged one (--sign-key "
               "signs it).\n";
    if (!update_ini.isEmpty())
        out << "  3. Installers ship " << update_ini
            << " as Config/update.ini, so a new installation starts at " << o.edition << ".\n";
}

// Returns the failing status, so callers can report and leave in one statement.
int Release_Publisher::refuse(const QString &message)
{
    err << "update-publish: " << message << "\n";
    err.flush();
    return 1;
}

int Release_Publisher::keygen(const QString &key_path)
{
    const QFileInfo key(key_path);
    if (!key.absoluteDir().exists())
        return refuse("the folder " + key.absolutePath() + " does not exist: make it first");
    // exists() follows links and is false for a dangling one, hence the separate link test.
    if (key.exists() || key.isSymLink())
        return refuse(key_path + " exists already: a signing key is never overwritten");
    const signature::Key_Pair pair = signature::generate();
    if (pair.private_pem.isEmpty())
        return refuse("cannot generate an Ed25519 key");
    if (!write_private_file(key_path, pair.private_pem))
        return refuse("cannot create " + key_path + ": check that the folder can be written");
    // Printed only once the private half is on disk, and alone on its line, so a script can
    // capture it.
    out << pair.public_base64 << "\n";
    out.flush();
    return 0;
}

int Release_Publisher::publish(const Publish_Options &o)
{
    using Stage = QString (Publication::*)();
    // The order matters: store_files precedes write_manifest, so the manifest appears only after
    // the files it names.
    static constexpr Stage stages[] = {
        &Publication::check_options, &Publication::read_signing_key,   &Publication::check_published,
        &Publication::gather_files,  &Publication::prepare_update_ini, &Publication::digest_files,
        &Publication::write_forms,   &Publication::store_notes,        &Publication::make_manifest,
        &Publication::store_files,   &Publication::write_manifest,
    };
    Publication publication(o, err);
    for (const Stage stage : stages) {
        const QString stopped = (publication.*stage)();
        if (!stopped.isEmpty())
            return refuse(stopped);
    }
    // Reached only when every stage has succeeded.
    publication.remember_sources();
    publication.print_summary(out);
    print_next_steps(o, publication.signing_public_key(), publication.shipped_update_ini());
    out.flush();
    return 0;
}
