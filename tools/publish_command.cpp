/*
 * Turns the command line of update-publish into a Publish_Options and hands it to a
 * Release_Publisher. Parsing comes first, then the requests that need no release (help, version,
 * keygen), then the required options, and last the numbers, which are checked for range as they
 * are copied. The first check that fails writes its message to the error stream and returns 1, so
 * the publisher starts a release only with a complete set of options. Help and version return 0,
 * and otherwise the exit status is the publisher's own.
 */
#include "tools/publish_command.h"

#include "build_config.h"
#include "tools/release_publisher.h"

#include <QCommandLineParser>
#include <QTextStream>

namespace {

// Accepts only a whole decimal number of zero or more: "0x10", "-1" and an empty text all fail.
// The target is overwritten even then, with 0 for text that is no number and with the negative
// itself for "-1", so a caller must not use it after a false result.
bool parse_number(const QString &text, qint64 *value)
{
    bool ok = false;
    *value = text.toLongLong(&ok, 10);
    return ok && *value >= 0;
}

} // namespace

int Publish_Command::run(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(
        "Publishes a release of the suite for its updater.\n"
        "  update-publish [options]       write the manifest and files of a release\n"
        "  update-publish keygen FILE     make a signing key (prints the public key)");
    const QCommandLineOption help_option({"h", "help"}, "Show this help.");
    const QCommandLineOption version_option({"v", "version"}, "Show the version.");
    parser.addPositionalArgument("command", "\"keygen\" to make a signing key", "[keygen FILE]");
    // A value name as the last argument, here "dir", is what makes an option take a value; those
    // without one are plain switches. Where there are two names the long one stands last, and the
    // message about missing options relies on that.
    const QCommandLineOption release({"r", "release"}, "Release directory (files as installed).", "dir");
    const QCommandLineOption output({"o", "output"}, "Output directory (the team-web site).", "dir");
    const QCommandLineOption name({"n", "name"}, "Product name (Current/Name).", "name");
    const QCommandLineOption platform({"p", "platform"}, "Platform: win or linux.", "platform");
    const QCommandLineOption edition({"e", "edition"}, "Edition, exactly 5 characters.", "edition");
    const QCommandLineOption main_program({"m", "main"}, "Main program, a path in the release.", "path");
    const QCommandLineOption base_url({"u", "base-url"}, "URL the output directory is served at.", "url");
    const QCommandLineOption write_ini("write-update-ini",
                                       "Publish a Config/update.ini naming the new edition.");
    const QCommandLineOption team_web("team-web", "TeamWeb of a written update.ini (default: the base URL).",
                                      "url");
    const QCommandLineOption include_config("include-product-config",
                                            "Also publish Config/<Name>_config.ini (users' own settings).");
    const QCommandLineOption include_all("include-all",
                                         "Also publish the updater's own working folders (TEMP/, log/, "
                                         "Update/Download/), which are left out otherwise.");
    const QCommandLineOption sign_key("sign-key", "Sign the manifest with this private key.", "file");
    const QCommandLineOption trust("trust", "Public key a written update.ini trusts as well.", "key");
    const QCommandLineOption new_key("new-key",
                                     "Sign with a key the published release is neither signed by nor names "
                                     "(installations that do not trust it yet will refuse the release).");
    const QCommandLineOption unsigned_release(
        "unsigned", "Publish unsigned over a signed release (installations that trust "
                    "a key will refuse it).");
    const QCommandLineOption serial("serial",
                                    "Current/Serial, higher than any published before (default when signing: "
                                    "UTC seconds).",
                                    "number");
    const QCommandLineOption expires("expires-days", "The manifest expires this many days from now.", "days");
    const QCommandLineOption no_progress("no-progress", "No progress line.");
    const QCommandLineOption rollout(
        "rollout",
        "Release to this share of installations first (percent, 0 to 100; 0 halts "
        "the release). Installations taken once stay taken as it grows.",
        "percent");
    const QCommandLineOption notes("notes", "Release notes (UTF-8 text) to publish with the release.",
                                   "file");
    const QCommandLineOption previous("previous",
                                      "An earlier release directory (files as installed): each changed "
                                      "file also gets a patch from its copy there. May be repeated.",
                                      "dir");
    const QCommandLineOption level("compression-level",
                                   "zstd level of the compressed files and patches, 1 to 22, for every "
                                   "file (default 19, and 6 for files under 16 KB, where a higher level "
                                   "saves a few dozen bytes a file); 0 writes neither.",
                                   "level");
    // An option has to be in this list to be recognised: one that is declared above but not added
    // is refused on the command line as unknown.
    parser.addOptions({help_option, version_option,   release,      output,     name,
                       platform,    edition,          main_program, base_url,   write_ini,
                       team_web,    include_config,   include_all,  sign_key,   trust,
                       new_key,     unsigned_release, notes,        rollout,    serial,
                       expires,     previous,         level,        no_progress});

    // Taken only after the options are added, since the text is built from those the parser knows
    // at that moment.
    const QString usage = parser.helpText();
    // parse() only reports failure, where process() would print its own message and end the
    // program; this way the text goes to the given stream and the caller gets the status.
    if (!parser.parse(arguments)) {
        err << "update-publish: " << parser.errorText() << "\n\n" << usage;
        return 1;
    }
    // Tested before the required options, so that --help works alone. When --version is given as
    // well, help wins.
    if (parser.isSet(help_option)) {
        out << usage;
        return 0;
    }
    if (parser.isSet(version_option)) {
        out << "update-publish " << UPDATER_VERSION << "\n";
        return 0;
    }

    Release_Publisher publisher(out, err);
    const QStringList positional = parser.positionalArguments();
    // value(0) gives an empty string when there are no positional arguments, where indexing would
    // be out of range.
    if (positional.value(0) == "keygen") {
        // The command word and its file make two. Options given beside keygen are parsed but have
        // no effect on it.
        if (positional.size() != 2) {
            err << "usage: update-publish keygen FILE\n";
            return 1;
        }
        return publisher.keygen(positional[1]);
    }
    // Publishing takes no positional arguments. This also catches a path with an unquoted space:
    // --release My Files leaves "Files" over, which is reported as an unknown command.
    if (!positional.isEmpty()) {
        err << "update-publish: unknown command: " << positional[0] << "\n\n" << usage;
        return 1;
    }

    // All the absent options are gathered before reporting, so one run names them together, as in
    // "missing options --output, --edition". Only presence is tested here: an option given with an
    // empty value passes.
    QStringList missing;
    for (const QCommandLineOption &required :
         {release, output, name, platform, edition, main_program, base_url})
        if (!parser.isSet(required))
            missing << "--" + required.names().last();
    if (!missing.isEmpty()) {
        err << "update-publish: missing " << (missing.size() == 1 ? "option " : "options ")
            << missing.join(", ") << "\n\n"
            << usage;
        return 1;
    }

    Publish_Options options;
    // value() returns an empty string for an option that was not given, so for the optional ones
    // below empty also means absent. If one is repeated, the last value counts.
    options.release_dir = parser.value(release);
    options.output_dir = parser.value(output);
    options.product = parser.value(name);
    options.platform = parser.value(platform);
    options.edition = parser.value(edition);
    options.main_program = parser.value(main_program);
    options.base_url = parser.value(base_url);
    options.write_update_ini = parser.isSet(write_ini);
    options.team_web = parser.value(team_web);
    options.include_product_config = parser.isSet(include_config);
    options.include_all = parser.isSet(include_all);
    options.sign_key_path = parser.value(sign_key);
    // values() keeps every occurrence in the order given, so --trust can be repeated, as
    // --previous can.
    options.trusted_keys = parser.values(trust);
    options.new_key = parser.isSet(new_key);
    options.unsigned_release = parser.isSet(unsigned_release);
    // Without --serial the field keeps the default from Publish_Options. A failed parse does
    // overwrite it, but then the function returns before the options are used.
    if (parser.isSet(serial) && !parse_number(parser.value(serial), &options.serial)) {
        err << "update-publish: --serial must be a number, not \"" << parser.value(serial) << "\"\n";
        return 1;
    }
    qint64 days = 0;
    // The number is parsed before its limit is compared, so the order of the two tests matters.
    // 100000 passes and 100001 is refused, which also keeps the later conversion to int from
    // overflowing.
    if (parser.isSet(expires) && (!parse_number(parser.value(expires), &days) || days > 100000)) {
        err << "update-publish: --expires-days must be a number of days, not \"" << parser.value(expires)
            << "\"\n";
        return 1;
    }
    options.expires_days = int(days);
    // -1 stands for no --rollout at all and has to stay distinct from 0, which halts the release.
    // It cannot be typed, because parse_number refuses negatives.
    qint64 percent = -1;
    if (parser.isSet(rollout) && (!parse_number(parser.value(rollout), &percent) || percent > 100)) {
        err << "update-publish: --rollout must be a percentage from 0 to 100, not \"" << parser.value(rollout)
            << "\"\n";
        return 1;
    }
    options.rollout = int(percent);
    options.previous_dirs = parser.values(previous);
    options.notes_path = parser.value(notes);
    // Starts from the default, so that writing it back below changes nothing when the option is
    // absent.
    qint64 compression = options.compression_level;
    if (parser.isSet(level) && (!parse_number(parser.value(level), &compression) || compression > 22)) {
        err << "update-publish: --compression-level must be a number from 0 to 22, not \""
            << parser.value(level) << "\"\n";
        return 1;
    }
    options.compression_level = int(compression);
    // A level given by hand applies to files of every size: --compression-level 12 sets both
    // fields to 12. Without it, small files keep their own default level.
    if (parser.isSet(level))
        options.small_file_level = options.compression_level;
    // Progress needs both a terminal and the absence of --no-progress; there is no option that
    // forces it into a redirected stream.
    options.show_progress = terminal && !parser.isSet(no_progress);
    return publisher.publish(options);
}
