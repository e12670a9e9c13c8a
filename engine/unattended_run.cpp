#include "engine/unattended_run.h"

#include "support/qt_compat.h"
#include "support/settings.h"

#include <QDir>
#include <QFileDevice>
#include <QTextStream>
#include <QTimer>

namespace {

QString parent_of(const QString &dir)
{
    QDir parent(dir);
    parent.cdUp();
    return parent.path();
}

} // namespace

Unattended_Run::Unattended_Run(Mode mode, const QString &updater_dir, QTextStream &out, QObject *parent)
    : QObject(parent), mode(mode), updater_dir(updater_dir), out(out), update(parent_of(updater_dir)),
      preview(notes_pool), raw_utf8(out.device() && writes_utf8(out))
{
    update.chain_steps();
    update.set_check_only(mode == Mode::Check);
    update.set_rollback(mode == Mode::Rollback);
    if (mode != Mode::Check) {
        // Stamped as the log stamps it, without reading the clock again.
        update.set_line_echo(
            [this](const QString &stamp, const QString &text) { print_stamped(stamp, text); });
        // Nobody is there to read a box.
        connect(&update, &Update_Run::main_program_missing, this,
                [this](const QString &program) { print("Missing key file! " + program); });
    }
    connect(&update, &Update_Run::finished, this, &Unattended_Run::finish);
    connect(&preview, &Release_Preview::notes_ready, this, &Unattended_Run::tell_notes);
}

int Unattended_Run::exit_code(Mode mode, Run_Outcome outcome, bool handed_back)
{
    switch (outcome) {
    case Run_Outcome::Up_To_Date:
    case Run_Outcome::Held_Back:
        return 0;
    case Run_Outcome::Update_Available:
        return mode == Mode::Check ? 10 : 1;
    case Run_Outcome::Updated:
    case Run_Outcome::Rolled_Back:
        return mode != Mode::Check && handed_back ? 0 : 1;
    case Run_Outcome::Refused:
    case Run_Outcome::Failed:
    case Run_Outcome::Stopped:
    case Run_Outcome::Busy:
        break;
    }
    return 1;
}

void Unattended_Run::start()
{
    const QString update_ini = parent_of(updater_dir) + "/Config/update.ini";
    update.check(update_ini, team_web_of(update_ini) + "/update/latest/inf");
}

void Unattended_Run::print(const QString &text)
{
    print_stamped(stamp.now(), text);
}

void Unattended_Run::print_stamped(const QString &line_stamp, const QString &text)
{
    // Collected and handed to the stream once per turn of the event loop, or sooner once a few
    // pages of them wait: the stream's work per call (its encoding above all) costs more than a
    // line, and a pass can say a quarter of a million lines in one turn.
    if (raw_utf8) {
        // The stream would write UTF-8: the bytes are put together here, as the log's are.
        stamped.append(waiting_bytes, line_stamp, text);
    } else {
        waiting.append(line_stamp).append(QLatin1Char(' ')).append(text).append(QLatin1Char('\n'));
    }
    if (waiting.size() >= 16 * 1024 || waiting_bytes.size() >= 64 * 1024) {
        flush_lines();
        return;
    }
    if (!flush_due) {
        flush_due = true;
        QTimer::singleShot(0, this, [this] { flush_lines(); });
    }
}

void Unattended_Run::flush_lines()
{
    flush_due = false;
    if (!waiting.isEmpty()) {
        out << waiting;
        out.flush();
        waiting.clear();
    }
    if (!waiting_bytes.isEmpty()) {
        out.flush(); // what the stream holds goes first
        out.device()->write(waiting_bytes);
        if (auto *file = qobject_cast<QFileDevice *>(out.device()))
            file->flush();
        waiting_bytes.clear();
    }
}

void Unattended_Run::finish(Run_Outcome outcome, const QString &reason)
{
    if (mode == Mode::Check) {
        // One key a line for the scripts that read them, whatever update.ini holds.
        out << "Installed edition: " << one_line(update.installed_edition()) << '\n';
        if (outcome == Run_Outcome::Up_To_Date || outcome == Run_Outcome::Update_Available)
            out << "Published edition: " << update.published_edition() << '\n';
        else if (outcome == Run_Outcome::Held_Back)
            out << "Published edition: " << update.published_edition() << '\n' << one_line(reason) << '\n';
        else
            out << "Check failed: " << one_line(reason) << '\n';
        const Manifest *manifest = update.checked_manifest();
        if (outcome == Run_Outcome::Update_Available && manifest) {
            out << "Download size: "
                << Release_Preview::describe(Release_Preview::download(*manifest, update.root_path()))
                << '\n';
            out.flush();
            // The exit status waits for the notes.
            check_outcome = outcome;
            preview.fetch_notes(*manifest);
            return;
        }
    } else {
        // The facts of the run, last, for whoever reads the output; the log holds the lines alone.
        print(update.summary_line());
        flush_lines();
    }
    out.flush();
    emit done(exit_code(mode, outcome, update.handed_back()));
}

void Unattended_Run::tell_notes(const QStringList &first_lines, const QString &problem)
{
    if (!problem.isEmpty())
        out << "Release notes: not shown (" << problem << ")\n";
    else if (!first_lines.isEmpty()) {
        out << "Release notes:\n";
        for (const QString &line : first_lines)
            out << "  " << line << '\n';
    }
    out.flush();
    emit done(exit_code(mode, check_outcome, update.handed_back()));
}
