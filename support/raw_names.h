#pragma once

#include <QString>

// Qt lists a folder only through names it can decode: on Linux, a name that is not valid in the
// file-name encoding (UTF-8) is left out of QDir and QDirIterator without a word. Whatever must
// account for every file of a folder asks here. The first such name comes back readable, each
// byte of it outside ASCII written as \xNN; empty when every name decodes (always on Windows,
// whose names are UTF-16).
QString undecodable_name_in(const QString &dir);
