#include "tools/lighter_forms.h"

#include "engine/manifest.h"
#include "support/digest.h"
#include "support/qt_compat.h"
#include "tools/parallel.h"
#include "tools/progress_line.h"
#include "tools/publish_files.h"
#include "tools/publish_options.h"
#include "tools/verified_store.h"
#include "tools/zstd_packer.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <QStringBuilder>

#include <algorithm>

namespace {

// The lighter forms of one release's files, written a kind at a time.
class Forms_Writer
{
    // A patch of one file from an earlier release, as it was made or found.
    struct Made_Patch
    {
        QString from;
        qint64 size = -1; // -1: none kept
        bool left_out = false;
        bool held = false; // on record as it is: nothing to add
    };

public:
    Forms_Writer(const Publish_Options &o, QVector<Release_File> &files, Progress_Line &progress,
                 Verified_Store &verified, Lighter_Forms &made)
        : o(o), files(files), progress(progress), verified(verified), made(made), first_of(files.size())
    {
        // A release file whose name is that of a form in the same folder keeps its folder to itself.
        for (const Release_File &f : qAsConst(files))
            taken.insert(f.md5 + "/" + f.name);
        for (const Release_File &f : qAsConst(files))
            bytes += f.size;
        QHash<QString, int> first_with_md5;
        for (int i = 0; i < files.size(); ++i) {
            first_of[i] = first_with_md5.value(files[i].md5, i);
            first_with_md5.insert(files[i].md5, first_of[i]);
        }
    }

    // The compressed form of each file, where it saves at least 10 %; what failed, if anything.
    QString compress()
    {
        QVector<QString> errors(files.size());
        progress.start("compressing", bytes);
        // On every core; each file's form is written only when it saves enough.
        QVector<char> held(files.size(), 0);                       // on record as it is: nothing to add
        const QString files_dir = o.output_dir + "/update/files/"; // each path then in one piece
        const int failed = run_on_all_cores(
            files.size(),
            [&](int i) {
                Release_File &f = files[i];
                // Identical files share their forms: the first of them makes them.
                if (f.size <= 0 || first_of[i] != i)
                    return true;
                const QString name = compressed_name(f);
                if (taken.contains(f.md5 % QLatin1Char('/') % name))
                    return true;
                const QString folder = files_dir % f.md5 % QLatin1Char('/');
                const QString target = folder + name;
                const qint64 worth = f.size * 9 / 10;
                qint64 size = -1;
                if (verified.holds(target, f.md5, &size))
                    held[i] = 1;
                else if (QFileInfo(target).isFile() && zstd_packer::decompressed_md5(target) == f.md5)
                    size = QFileInfo(target).size();
                else if (publish_files::make_folder(folder, &errors[i]))
                    size =
                        zstd_packer::compress_file(f.source, target, o.level_for(f.size), &errors[i], worth);
                if (size < 0) {
                    errors[i] = "cannot compress " + f.source + ": " + errors[i];
                    return false;
                }
                if (size * 10 <= f.size * 9)
                    f.compressed_size = size;
                else
                    QFile::remove(target); // a form an earlier publication kept with other settings
                return true;
            },
            [&](int i) { progress.add(files[i].size); });
        progress.finish();
        if (failed >= 0)
            return errors[failed];
        for (int i = 0; i < files.size(); ++i) {
            Release_File &f = files[i];
            f.compressed_size = files[first_of[i]].compressed_size;
            if (f.compressed_size < 0)
                continue;
            ++made.compressed;
            made.compressed_bytes += f.compressed_size;
            made.plain_bytes += f.size;
            if (!held[first_of[i]])
                verified.add(o.output_dir + "/update/files/" + f.md5 + "/" + compressed_name(f), f.md5);
        }
        return QString();
    }

    // A patch of each changed file from its copy in `previous_dir`, where it saves at least 20 % of
    // what would travel without it; what failed, if anything.
    QString patch_from(const QString &previous_dir)
    {
        QVector<QString> errors(files.size());
        progress.start("patching from " + previous_dir, bytes);
        QVector<Made_Patch> patches(files.size());
        const int patch_failed = run_on_all_cores(
            files.size(), [&](int i) { return patch_one(i, previous_dir, &patches[i], &errors[i]); },
            [&](int i) { progress.add(files[i].size); });
        progress.finish();
        if (patch_failed >= 0)
            return errors[patch_failed];
        for (int i = 0; i < files.size(); ++i) {
            const Made_Patch &made_patch = patches[first_of[i]];
            made.left_out_patches += made_patch.left_out ? 1 : 0;
            if (made_patch.size < 0)
                continue;
            files[i].patches.append({made_patch.from, made_patch.size});
            ++made.patches;
            made.patch_bytes += made_patch.size;
            if (!made_patch.held)
                verified.add(o.output_dir + "/update/files/" + files[i].md5 + "/" +
                                 patch_name(made_patch.from),
                             files[i].md5);
        }
        return QString();
    }

private:
    // The patch of file `i` from its copy in `previous_dir`, into `result`; false with `error`
    // when it cannot be made or does not rebuild the file.
    bool patch_one(int i, const QString &previous_dir, Made_Patch *result, QString *error)
    {
        Made_Patch &made_patch = *result;
        const Release_File &f = files[i];
        const QFileInfo old(previous_dir + f.path);
        if (first_of[i] != i || !old.isFile() || old.isSymLink())
            return true;
        if (old.size() > Manifest::patch_file_limit || f.size > Manifest::patch_file_limit) {
            made_patch.left_out = true;
            return true;
        }
        QString old_md5, old_sha256;
        if (!file_md5_and_sha256(old.filePath(), &old_md5, &old_sha256)) {
            *error = "cannot read " + old.filePath();
            return false;
        }
        const bool known = std::any_of(f.patches.cbegin(), f.patches.cend(),
                                       [&](const Release_File::Patch &p) { return p.from == old_md5; });
        if (old_md5 == f.md5 || known || taken.contains(f.md5 + "/" + patch_name(old_md5)))
            return true;
        const QString target = o.output_dir + "/update/files/" + f.md5 + "/" + patch_name(old_md5);
        const qint64 otherwise = f.compressed_size >= 0 ? f.compressed_size : f.size;
        qint64 size = -1;
        bool checked = false;
        if (verified.holds(target, f.md5, &size)) {
            checked = true;
            made_patch.held = true;
        } else if (QFileInfo(target).isFile() &&
                   zstd_packer::decompressed_md5(target, old.filePath()) == f.md5) {
            size = QFileInfo(target).size();
            checked = true;
        } else if (publish_files::make_folder(QFileInfo(target).path(), error)) {
            size = zstd_packer::make_patch(old.filePath(), f.source, target, o.compression_level,
                                           Manifest::patch_file_limit, error);
        }
        if (size < 0) {
            *error = "cannot make a patch of " + f.source + " from " + old.filePath() + ": " + *error;
            return false;
        }
        if (size * 5 > otherwise * 4) {
            QFile::remove(target);
            made_patch.left_out = true;
            return true;
        }
        // Checked the way the updater will apply it, before anyone can fetch it.
        if (!checked && zstd_packer::decompressed_md5(target, old.filePath()) != f.md5) {
            *error = "the patch " + target + " does not rebuild " + f.source;
            return false;
        }
        made_patch.from = old_md5;
        made_patch.size = size;
        return true;
    }

    const Publish_Options &o;
    QVector<Release_File> &files;
    Progress_Line &progress;
    Verified_Store &verified;
    Lighter_Forms &made;
    QSet<QString> taken;   // "<md5>/<name>" of every release file
    qint64 bytes = 0;      // of all the files
    QVector<int> first_of; // the first file with the same content: it makes the forms they share
};

} // namespace

// Writes the compressed form of each file and its patches from the earlier releases into the
// file's content folder, keeping only those that save enough: a compressed file at least 10 % of
// the file, a patch at least 20 % of what would travel without it. Forms an earlier publication
// left there are used again once they decompress to the file. An empty string, or what failed.
QString write_lighter_forms(const Publish_Options &o, QVector<Release_File> &files, Progress_Line &progress,
                            Verified_Store &verified, Lighter_Forms *made)
{
    if (o.compression_level <= 0)
        return QString();
    Forms_Writer writer(o, files, progress, verified, *made);
    QString error = writer.compress();
    for (int k = 0; error.isEmpty() && k < o.previous_dirs.size(); ++k)
        error = writer.patch_from(o.previous_dirs[k]);
    return error;
}
