#pragma once

#include <QtTest>

// Under Windows (and wine) a few rules of the Linux platform do not exist: execute bits, shell
// scripts as main programs, symbolic links, FIFOs, mode bits that keep a reader out. Tests of those
// rules say so and skip there; the Windows rules are tested by the whole update under wine.
#ifdef Q_OS_WIN
constexpr bool linux_file_rules = false;
constexpr const char *program_suffix = ".exe";
#define SKIP_WITHOUT_LINUX_FILE_RULES(what) QSKIP("Windows has no " what)
#else
constexpr bool linux_file_rules = true;
constexpr const char *program_suffix = "";
#define SKIP_WITHOUT_LINUX_FILE_RULES(what)                                                                  \
    do {                                                                                                     \
    } while (false)
#endif

// Editions and the platform's name in manifests, as this build's own platform has them.
inline QString own_edition(int n)
{
    return QString(linux_file_rules ? "L%1" : "W%1").arg(n, 4, 10, QChar('0'));
}
inline QString own_platform()
{
    return linux_file_rules ? "linux" : "win";
}
