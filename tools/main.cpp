#include "tools/release_publisher.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTextStream>

#include <cstdio>
#ifdef Q_OS_WIN
#include <io.h>
#define isatty _isatty
#define fileno _fileno
#else
#include <unistd.h>
#endif

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("update-publish");
    QTextStream out(stdout);
    QTextStream err(stderr);
    Release_Publisher publisher(out, err);

    QCommandLineParser parser;
    parser.setApplicationDescription(
        "Publishes a release of the suite for its updater.\n"
        "  update-publish [options]       write the manifest and files of a release\n"
        "  update-publish keygen FILE     make a signing key (prints the public key)");
    parser.addHelpOption();
    parser.addPositionalArgument("command", "\"keygen\" to make a signing key", "[keygen FILE]");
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
    const QCommandLineOption sign_key("sign-key", "Sign the manifest with this private key.", "file");
    const QCommandLineOption trust("trust", "Public key a written update.ini trusts as well.", "key");
    const QCommandLineOption serial("serial", "Current/Serial (default when signing: UTC seconds).",
                                    "number");
    const QCommandLineOption expires("expires-days", "The manifest expires this many days from now.", "days");
    const QCommandLineOption no_progress("no-progress", "No progress bar.");
    parser.addOptions({release, output, name, platform, edition, main_program, base_url, write_ini, team_web,
                       include_config, sign_key, trust, serial, expires, no_progress});
    parser.process(app);

    const QStringList positional = parser.positionalArguments();
    if (positional.value(0) == "keygen") {
        if (positional.size() != 2) {
            err << "usage: update-publish keygen FILE\n";
            return 1;
        }
        return publisher.keygen(positional[1]);
    }
    if (!positional.isEmpty()) {
        err << "unknown command: " << positional[0] << "\n";
        return 1;
    }

    Publish_Options options;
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
    options.sign_key_path = parser.value(sign_key);
    options.trusted_keys = parser.values(trust);
    options.serial = parser.isSet(serial) ? parser.value(serial).toLongLong() : -1;
    options.expires_days = parser.value(expires).toInt();
    options.show_progress = !parser.isSet(no_progress) && isatty(fileno(stderr));
    return publisher.publish(options);
}
