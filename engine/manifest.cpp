#include "engine/manifest.h"
#include "engine/run_text.h"
#include "support/platform.h"
#include "support/qt_compat.h"

#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QSettings>
#include <QTemporaryFile>
#include <QUrl>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

namespace {

// Where each per-entry field stands: "<key>_<n>" in [<section>], in the order of Manifest::Field.
struct Field_Place
{
    const char *section;
    const char *key;
};
const Field_Place field_places[] = {{"File", "File"}, {"Md5", "Md5"},       {"Url", "Url"},
                                    {"Path", "Path"}, {"Sha256", "Sha256"}, {"Size", "Size"},
                                    {"Zstd", "Url"},  {"Zstd", "Size"}};

// Names follow the platform's rule: section and key names as QSettings reads them there, and file
// names as its file system compares them; the two rules are the same.
constexpr Qt::CaseSensitivity name_case = file_name_case;

bool same_name(const QString &name, const char *field_name)
{
    return name.compare(QLatin1String(field_name), name_case) == 0;
}

// Entry n of "<name>_<n>", n written as QString::number writes it (the only form a lookup asks
// for), or -1. `key` is ASCII letters, digits and underscores.
int entry_number_in(const char *key, int key_size, const char *name)
{
    const int name_size = int(qstrlen(name));
    if (key_size <= name_size + 1 || key_size > name_size + 10 || key[name_size] != '_')
        return -1;
    if (name_case == Qt::CaseInsensitive ? qstrnicmp(key, name, uint(name_size)) != 0
                                         : std::memcmp(key, name, size_t(name_size)) != 0)
        return -1;
    if (key_size > name_size + 2 && key[name_size + 1] == '0')
        return -1;
    int n = 0;
    for (int i = name_size + 1; i < key_size; ++i) {
        if (key[i] < '0' || key[i] > '9')
            return -1;
        n = n * 10 + (key[i] - '0');
    }
    return n;
}

// "Section/Key" as a lookup finds it.
QString lookup_name(const QString &section, const QString &key)
{
    const QString full = section.isEmpty() ? key : section + "/" + key;
    return name_case == Qt::CaseInsensitive ? full.toCaseFolded() : full;
}

bool is_name(std::string_view text)
{
    if (text.empty())
        return false;
    for (const char c : text)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'))
            return false;
    return true;
}

// The whole of it: QString::fromUtf8(QByteArray) would stop at a NUL.
QString utf8_text(const QByteArray &utf8)
{
    return QString::fromUtf8(utf8.constData(), utf8.size());
}

bool is_control(uchar c)
{
    return c < 0x20 || c == 0x7f;
}

// Where `c` first stands in `text` from `from` on, or npos.
size_t position_of(std::string_view text, char c, size_t from = 0)
{
    if (from >= text.size())
        return std::string_view::npos;
    const void *const at = std::memchr(text.data() + from, c, text.size() - from);
    return at ? size_t(static_cast<const char *>(at) - text.data()) : std::string_view::npos;
}

// The value of a plain key line, as QSettings would read it; false when it is not in the plain
// form (escapes other than \\ and \" in quotes, lists, comments, variants, padding, controls).
// Without an escape the value is a view of `raw`; with one it is put together in `unescaped`.
bool plain_value(std::string_view raw, std::string_view *value, QByteArray *unescaped)
{
    if (!raw.empty() && raw.front() == '"') {
        // The usual case, no escape at all: a view, no copy.
        const size_t close = position_of(raw, '"', 1);
        if (close == raw.size() - 1 && position_of(raw, '\\') == std::string_view::npos) {
            for (size_t i = 1; i < close; ++i)
                if (is_control(uchar(raw[i])))
                    return false;
            *value = raw.substr(1, close - 1);
            return true;
        }
        unescaped->resize(0);
        for (size_t i = 1; i < raw.size(); ++i) {
            const uchar c = uchar(raw[i]);
            if (c == '"') {
                *value = std::string_view(unescaped->constData(), size_t(unescaped->size()));
                return i == raw.size() - 1;
            }
            if (c == '\\') {
                if (i + 1 >= raw.size() || (raw[i + 1] != '\\' && raw[i + 1] != '"'))
                    return false;
                unescaped->append(raw[++i]);
            } else if (is_control(c)) {
                return false;
            } else {
                unescaped->append(char(c));
            }
        }
        return false; // no closing quote
    }
    if (!raw.empty() && (raw.front() == '@' || raw.front() == ' ' || raw.front() == '\t' ||
                         raw.back() == ' ' || raw.back() == '\t'))
        return false;
    for (const char c : raw)
        if (c == '"' || c == '\\' || c == ',' || c == ';' || c == '#' || is_control(uchar(c)))
            return false;
    *value = raw;
    return true;
}

// Whether UTF-8 text holds a control character (C0, DEL or C1).
bool holds_control(const QByteArray &utf8)
{
    for (int i = 0; i < utf8.size(); ++i) {
        const uchar c = uchar(utf8[i]);
        if (is_control(c) ||
            (c == 0xc2 && i + 1 < utf8.size() && uchar(utf8[i + 1]) >= 0x80 && uchar(utf8[i + 1]) <= 0x9f))
            return true;
    }
    return false;
}

// Whether any byte of `utf8` could begin a control character: one pass over all the entries'
// values together, so the values of a sound manifest are not looked at one by one. Bitwise, with
// no branch, the compiler takes many bytes at a time (megabytes for a large manifest).
bool may_hold_control(const QByteArray &utf8)
{
    const auto *bytes = reinterpret_cast<const uchar *>(utf8.constData());
    const int size = utf8.size();
    uchar suspect = 0;
    for (int i = 0; i < size; ++i) {
        const uchar b = bytes[i];
        suspect |= uchar(uchar(b < 0x20) | uchar(b == 0x7f) | uchar(b == 0xc2));
    }
    return suspect != 0;
}

// A rule the manifest breaks, named after the key that breaks it: "Path_3: the path leaves ...".
Result keyed(const QString &key, const QString &reason)
{
    return Result::failure(key + ": " + reason);
}

} // namespace

Manifest::Manifest(const QString &path) : file_path(path)
{
    read(path);
}

void Manifest::read(const QString &path)
{
    if (read_plain(path))
        return;
    other.clear();
    entries.clear();
    values.clear();
    read_with_qsettings(path);
}

int Manifest::field_of(const QString &section, const QString &key, int *n)
{
    *n = -1;
    // Per-entry keys are short ASCII names: anything else is a named value.
    char ascii[32];
    const int size = key.size();
    if (size > int(sizeof ascii))
        return -1;
    for (int i = 0; i < size; ++i) {
        const ushort c = key[i].unicode();
        if (c >= 0x80)
            return -1;
        ascii[i] = char(c);
    }
    for (int f = 0; f < Field_Count; ++f) {
        if (!same_name(section, field_places[f].section))
            continue;
        *n = entry_number_in(ascii, size, field_places[f].key);
        if (*n >= 0)
            return f;
    }
    return -1;
}

bool Manifest::store(const QString &section, const QString &key, const QByteArray &utf8)
{
    int n = -1;
    const int f = field_of(section, key, &n);
    // Entries come in order; one far out of it (a hostile number) is kept with the other values.
    if (n >= 0 && n <= int(entries.size())) {
        if (n == int(entries.size()))
            entries.emplace_back();
        return set_field(size_t(n), f, std::string_view(utf8.constData(), size_t(utf8.size())));
    }
    const QString name = lookup_name(section, key);
    if (other.contains(name))
        return false;
    other.insert(name, {section.isEmpty() ? key : section + "/" + key, utf8_text(utf8)});
    return true;
}

bool Manifest::set_field(size_t n, int f, std::string_view utf8)
{
    Stored_Entry &entry = entries[n];
    if (entry.present & (1u << f))
        return false;
    entry.start[f] = quint32(values.size());
    entry.length[f] = quint32(utf8.size());
    values.append(utf8.data(), int(utf8.size()));
    entry.present |= quint8(1u << f);
    return true;
}

bool Manifest::read_plain(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    // The values take less than the file: reserved once, the block never moves as it grows.
    values.reserve(int(std::min(file.size(), qint64(1) << 30)));
    QString section;
    // The per-entry fields of the section: at most two share one.
    int fields[2] = {-1, -1};
    QByteArray unescaped;
    QByteArray text;
    bool first = true;
    for (;;) {
        // Big reads, split into lines here: a line at a time through QFile costs more than the rest.
        const QByteArray block = file.read(1 << 20);
        if (block.isEmpty() && !file.atEnd())
            return false;
        text += block;
        const bool last = block.isEmpty();
        int start = 0;
        for (;;) {
            // memchr rather than indexOf, which looks at a byte at a time: 15 MB for 50,000 entries.
            const void *line_end =
                start < text.size() ? std::memchr(text.constData() + start, '\n', size_t(text.size() - start))
                                    : nullptr;
            int end = line_end ? int(static_cast<const char *>(line_end) - text.constData()) : -1;
            if (end < 0 && !(last && start < text.size()))
                break;
            if (end < 0)
                end = text.size();
            int stop = end;
            while (stop > start && text[stop - 1] == '\r')
                --stop;
            // Views of the text, not copies: 200,000 lines are read for 50,000 entries, and a
            // copy of each line, key and value cost about as much as the rest of the reading.
            std::string_view line(text.constData() + start, size_t(stop - start));
            start = end + 1;
            if (first && line.substr(0, 3) == "\xef\xbb\xbf")
                line.remove_prefix(3);
            first = false;
            if (line.empty())
                continue;
            if (line.front() == '[') {
                const std::string_view name = line.substr(1, line.size() - (line.size() > 1 ? 2 : 1));
                if (line.size() < 2 || line.back() != ']' || !is_name(name) ||
                    QByteArray::fromRawData(name.data(), int(name.size()))
                            .compare("General", Qt::CaseInsensitive) == 0)
                    return false;
                section = QString::fromLatin1(name.data(), int(name.size()));
                fields[0] = fields[1] = -1;
                for (int f = 0, found = 0; f < Field_Count && found < 2; ++f)
                    if (same_name(section, field_places[f].section))
                        fields[found++] = f;
                continue;
            }
            const size_t equals = position_of(line, '=');
            std::string_view value;
            if (section.isEmpty() || equals == 0 || equals == std::string_view::npos ||
                !plain_value(line.substr(equals + 1), &value, &unescaped))
                return false;
            const std::string_view key = line.substr(0, equals);
            if (!is_name(key))
                return false;
            // An entry's value ("<Key>_<n>") goes straight to its entry.
            bool kept = false;
            for (const int f : fields) {
                const int n = f < 0 ? -1 : entry_number_in(key.data(), int(key.size()), field_places[f].key);
                if (n < 0 || n > int(entries.size()))
                    continue;
                if (n == int(entries.size()))
                    entries.emplace_back();
                if (!set_field(size_t(n), f, value))
                    return false;
                kept = true;
                break;
            }
            if (kept)
                continue;
            const QByteArray value_bytes(value.data(), int(value.size()));
            if (!store(section, QString::fromLatin1(key.data(), int(key.size())), value_bytes))
                return false;
            // The entries' number, known early, spares the growing vector its copies.
            if (section == QLatin1String("Current") && key == "Count" && entries.empty())
                entries.reserve(size_t(qBound(0, value_bytes.toInt(), 1000000)));
        }
        text.remove(0, start);
        if (last)
            break;
    }
    plain = true;
    return true;
}

void Manifest::read_with_qsettings(const QString &settings_path)
{
    QSettings settings(settings_path, QSettings::IniFormat);
    use_utf8(settings);
    for (const QString &key : settings.allKeys()) {
        const int slash = key.indexOf('/');
        store(slash < 0 ? QString() : key.left(slash), slash < 0 ? key : key.mid(slash + 1),
              settings.value(key).toString().toUtf8());
    }
}

QStringList Manifest::keys() const
{
    QStringList list;
    for (const Named_Value &named : other)
        list.append(named.name);
    for (size_t n = 0; n < entries.size(); ++n)
        for (int f = 0; f < Field_Count; ++f)
            if (entries[n].present & (1u << f))
                list.append(
                    QString("%1/%2_%3")
                        .arg(QLatin1String(field_places[f].section), QLatin1String(field_places[f].key))
                        .arg(n));
    return list;
}

bool Manifest::has_key(const QString &section, const QString &key) const
{
    int n = -1;
    const int f = field_of(section, key, &n);
    if (n >= 0 && n < int(entries.size()))
        return entries[size_t(n)].present & (1u << f);
    return other.contains(lookup_name(section, key));
}

Manifest Manifest::current_section(const QString &path)
{
    Manifest manifest;
    manifest.file_path = path;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return manifest;
    // Every [Current] block, each up to the next section header, read as QSettings reads them.
    // Read through one buffer, a block at a time: a large manifest is megabytes, and its
    // [Current] a few lines.
    QByteArray current, carry; // carry: the start of a line a block ended in
    bool in_current = false, first = true;
    const auto take = [&](QByteArray line, bool ended) {
        if (first && line.startsWith("\xef\xbb\xbf"))
            line.remove(0, 3);
        first = false;
        if (line.startsWith('[')) {
            if (in_current)
                current += '\n';
            in_current = line.startsWith("[Current]");
        }
        if (in_current) {
            current += line;
            if (ended)
                current += '\n';
        }
    };
    std::vector<char> block(1 << 20);
    for (qint64 got; (got = file.read(block.data(), qint64(block.size()))) > 0;) {
        const char *at = block.data(), *const end = at + got;
        for (const char *line_end;
             (line_end = static_cast<const char *>(std::memchr(at, '\n', size_t(end - at))));
             at = line_end + 1) {
            if (carry.isEmpty()) {
                take(QByteArray::fromRawData(at, int(line_end - at)), true);
            } else {
                carry.append(at, int(line_end - at));
                take(carry, true);
                carry.clear();
            }
        }
        carry.append(at, int(end - at));
    }
    if (!carry.isEmpty())
        take(carry, false);
    if (in_current)
        current += '\n';
    QTemporaryFile section;
    if (!current.isEmpty() && section.open() && section.write(current) == current.size() && section.flush())
        manifest.read(section.fileName());
    return manifest;
}

QString Manifest::value(const QString &section, const QString &key) const
{
    int n = -1;
    const int f = field_of(section, key, &n);
    if (n >= 0 && n < int(entries.size()))
        return utf8_text(field(size_t(n), f));
    return other.value(lookup_name(section, key)).value;
}

int Manifest::count() const
{
    return value("Current", "Count").toInt(nullptr, 10);
}

int Manifest::rollout() const
{
    if (!has_key("Current", "Rollout"))
        return 100;
    const QString text = value("Current", "Rollout");
    bool digits = !text.isEmpty() && text.size() <= 3;
    for (const QChar c : text)
        digits = digits && c >= '0' && c <= '9';
    const int percent = digits ? text.toInt() : -1;
    return percent <= 100 ? percent : -1;
}

int Manifest::main_number() const
{
    return value("Current", "Main_Number").toInt(nullptr, 10);
}

QString Manifest::path_of(int n) const
{
    if (n >= 0 && n < int(entries.size()))
        return utf8_text(field(size_t(n), Path));
    return value("Path", "Path_" + QString::number(n));
}

QString Manifest::md5_of(int n) const
{
    if (n >= 0 && n < int(entries.size()))
        return utf8_text(field(size_t(n), Md5));
    return n < 0 ? QString() : value("Md5", "Md5_" + QString::number(n));
}

Manifest::Entry Manifest::entry(int n) const
{
    Entry entry;
    if (n < 0)
        return entry;
    QString text[Entry_Field_Count];
    if (n < int(entries.size())) {
        for (int f = 0; f < Entry_Field_Count; ++f)
            text[f] = utf8_text(field(size_t(n), f));
    } else {
        const QString number = QString::number(n);
        for (int f = 0; f < Entry_Field_Count; ++f)
            text[f] = value(QLatin1String(field_places[f].section),
                            QLatin1String(field_places[f].key) + "_" + number);
    }
    entry.file = text[File];
    entry.md5 = text[Md5];
    entry.url = text[Url];
    entry.path = text[Path];
    entry.sha256 = text[Sha256];
    bool sized = false;
    const qint64 size = text[Size].toLongLong(&sized);
    entry.size = sized && size >= 0 ? size : -1;
    return entry;
}

qint64 Manifest::total_size() const
{
    qint64 total = 0;
    const int total_entries = count();
    for (int n = 0; n < total_entries; ++n) {
        bool sized = false;
        const qint64 size =
            n < int(entries.size()) ? field(size_t(n), Size).toLongLong(&sized) : entry(n).size;
        if (n < int(entries.size()) && !sized)
            return -1;
        if (size < 0)
            return -1;
        total += size;
    }
    return total;
}

QString Manifest::url_file_name(const QUrl &url)
{
    const QString name = url.fileName(QUrl::FullyDecoded);
    if (name.isEmpty() || name == "." || name == ".." || name.contains('/') || name.contains('\\'))
        return QString();
    return name;
}

namespace {

template <typename Char> constexpr bool hex_digit(Char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The same as a table over bytes: every entry's digests are checked.
struct Hex_Bytes
{
    bool digit[256] = {};
    constexpr Hex_Bytes()
    {
        for (int c = 0; c < 256; ++c)
            digit[c] = hex_digit(c);
    }
};
constexpr Hex_Bytes hex_bytes;

} // namespace

bool Manifest::is_hex_digest(const QString &text, int length)
{
    return text.size() == length && std::all_of(text.cbegin(), text.cend(), hex_digit<QChar>);
}

bool Manifest::is_hex_digest(const QByteArray &utf8, int length)
{
    if (utf8.size() != length)
        return false;
    bool all = true;
    for (const char c : utf8)
        all &= hex_bytes.digit[uchar(c)];
    return all;
}

Result Manifest::check_file_name(const QString &file_name)
{
    if (file_name.isEmpty())
        return Result::failure(Run_Text::tr("the file name is empty"));
    if (file_name == "." || file_name == ".." || file_name.contains('/') || file_name.contains('\\'))
        return Result::failure(Run_Text::tr("the file name is not a plain file name"));
    return Result();
}

namespace {

#ifdef Q_OS_WIN
// Whether Windows reads `name` as one of its devices (the console, the null device, a serial or
// printer port), whatever extension follows: a file of that name opens the device instead.
bool is_device_name(QStringView name)
{
    QStringView base = name.left(name.indexOf(QLatin1Char('.')));
    while (base.endsWith(QLatin1Char(' ')))
        base.chop(1);
    static const QLatin1String devices[] = {QLatin1String("CON"),    QLatin1String("PRN"),
                                            QLatin1String("AUX"),    QLatin1String("NUL"),
                                            QLatin1String("CONIN$"), QLatin1String("CONOUT$")};
    for (const QLatin1String &device : devices)
        if (base.compare(device, Qt::CaseInsensitive) == 0)
            return true;
    // COM1 to COM9 and LPT1 to LPT9.
    return base.size() == 4 && base.at(3) >= QLatin1Char('1') && base.at(3) <= QLatin1Char('9') &&
           (base.left(3).compare(QLatin1String("COM"), Qt::CaseInsensitive) == 0 ||
            base.left(3).compare(QLatin1String("LPT"), Qt::CaseInsensitive) == 0);
}
#endif

// Whether a path below the root names something the updater keeps in its working area: the
// staging area and its journal, the fetched web ini with its signature and validators, the kept
// edition, the run records, and the files beside them (each also under its ".new" name while it
// is written). The updater itself removes or rewrites these, so a file installed there would be
// lost again, and every run would fetch it anew and report it installed.
bool in_working_state(QStringView relative_path)
{
    static const QLatin1String area("/TEMP/");
    if (!relative_path.startsWith(area, name_case))
        return false;
    const QStringView inside = relative_path.mid(area.size());
    static const QLatin1String folders[] = {QLatin1String("Update/"), QLatin1String("Download/"),
                                            QLatin1String("previous/"), QLatin1String("previous.new/"),
                                            QLatin1String("runs/")};
    for (const QLatin1String &folder : folders)
        if (inside.startsWith(folder, name_case))
            return true;
    static const QLatin1String files[] = {QLatin1String("update.lock"), QLatin1String("unsaved_update.log"),
                                          QLatin1String("digest.cache"), QLatin1String("declined_editions"),
                                          QLatin1String("installation.id")};
    for (const QLatin1String &file : files)
        if (inside.startsWith(file, name_case) &&
            (inside.size() == file.size() || inside.at(file.size()) == QLatin1Char('.')))
            return true;
#ifdef Q_OS_WIN
    // Windows also knows a long name by a short one ("UPDATE~1.LOC" for "update.lock"): a name
    // here that may be one is taken for one of ours.
    const QStringView first = inside.left(inside.indexOf(QLatin1Char('/')));
    for (auto tilde = first.indexOf(QLatin1Char('~')); tilde >= 0 && tilde + 1 < first.size();
         tilde = first.indexOf(QLatin1Char('~'), tilde + 1))
        if (first.at(tilde + 1).isDigit())
            return true;
#endif
    return false;
}

} // namespace

Result Manifest::check_path(const QString &relative_path, const QString &file_name)
{
    if (!relative_path.startsWith('/'))
        return Result::failure(Run_Text::tr("the path does not begin with \"/\""));
    if (!relative_path.endsWith("/" + file_name))
        return Result::failure(Run_Text::tr("the path does not end with \"/\" and the file name"));
    if (relative_path.contains('\\'))
        return Result::failure(Run_Text::tr("the path contains a backslash"));
    // Segment by segment, without copies: a manifest of 50,000 entries checks each path.
    const QStringView rest = QStringView(relative_path).mid(1);
    for (auto start = decltype(rest.size())(0);;) {
        const auto slash = rest.indexOf(QLatin1Char('/'), start);
        const QStringView segment = slash < 0 ? rest.mid(start) : rest.mid(start, slash - start);
        start = slash + 1;
        if (segment.isEmpty())
            return Result::failure(Run_Text::tr("the path has an empty segment"));
        if (segment == QLatin1String(".") || segment == QLatin1String(".."))
            return Result::failure(Run_Text::tr("the path leaves the installation root"));
        const QChar first = segment.at(0);
        if (segment.size() >= 2 && segment.at(1) == ':' &&
            ((first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z')))
            return Result::failure(Run_Text::tr("the path names a drive"));
#ifdef Q_OS_WIN
        // Windows drops a name's trailing dots and spaces, reads a colon as the start of a data
        // stream's name, and opens a device for a name like CON or NUL: such a path writes another
        // file than the one checked here, or none.
        const QChar last = segment.at(segment.size() - 1);
        if (last == QLatin1Char('.') || last == QLatin1Char(' ') || segment.contains(QLatin1Char(':')) ||
            is_device_name(segment))
            return Result::failure(Run_Text::tr("the path has a name that Windows would read as another"));
#endif
        if (slash < 0)
            break;
    }
    if (in_working_state(relative_path))
        return Result::failure(Run_Text::tr("the path lies among the updater's own files in TEMP"));
    return Result();
}

namespace {

// The length of "http://<authority>/" or "https://<authority>/" when all that follows it is a
// plain path: letters, digits and "-._~/:" only, nothing to decode, no query or fragment. A URL
// parser reads such a path one way only, so whether the URL is sound rests on its authority and
// its last segment alone. 0 for any other URL.
int plain_url_head(const QString &url)
{
    int at = 0;
    if (url.startsWith(QLatin1String("http://")))
        at = 7;
    else if (url.startsWith(QLatin1String("https://")))
        at = 8;
    else
        return 0;
    int head = 0;
    for (int i = at; i < url.size(); ++i) {
        const ushort c = url.at(i).unicode();
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '-' || c == '.' || c == '_' || c == '~' || c == '/' || c == ':';
        if (!plain)
            return 0;
        if (c == '/' && head == 0)
            head = i + 1;
    }
    return head;
}

} // namespace

Result Manifest::check_url(const QString &url)
{
    return check_url(url, nullptr);
}

Result Manifest::check_url(const QString &url, Url_Memo *memo)
{
    // A manifest's addresses mostly share one server and differ in plain paths: the server's part
    // is judged by the parser once, and such a path's last segment is all the rest there is.
    const int head = memo ? plain_url_head(url) : 0;
    if (head > 0) {
        const QStringView authority = QStringView(url).left(head);
        if (authority != memo->head) {
            memo->head = authority.toString();
            memo->sound = bool(check_url(memo->head + QLatin1Char('x'), nullptr));
        }
        const QStringView name = QStringView(url).mid(url.lastIndexOf(QLatin1Char('/')) + 1);
        if (memo->sound && !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String(".."))
            return Result();
    }
    const QUrl parsed(url, QUrl::TolerantMode);
    const QString scheme = parsed.scheme().toLower();
    if (!parsed.isValid() || (scheme != "http" && scheme != "https") || parsed.host().isEmpty())
        return Result::failure(Run_Text::tr("the URL is not an http or https address"));
    if (url_file_name(parsed).isEmpty())
        return Result::failure(Run_Text::tr("the URL names no file"));
    return Result();
}

Result Manifest::check_binding(const QString &name, const QString &platform_word) const
{
    const QString product = value("Current", "Name");
    if (has_key("Current", "Name") && product != name)
        return keyed("Name", Run_Text::tr("names the product %1, not %2").arg(product, name));
    const QString platform = value("Current", "Platform");
    if (has_key("Current", "Platform") && platform != platform_word)
        return keyed("Platform", Run_Text::tr("is for the platform %1, not %2").arg(platform, platform_word));
    const QString letter = platform_word == "win" ? "W" : "L";
    if (!value("Current", "Edition").startsWith(letter))
        return keyed("Edition",
                     Run_Text::tr("does not begin with %1, the letter of this platform").arg(letter));
    return Result();
}

bool Manifest::Alternative::usable() const
{
    return size >= 0 && check_url(url);
}

namespace {

qint64 size_value(const QString &text)
{
    bool ok = false;
    const qint64 size = text.toLongLong(&ok, 10);
    return ok && size >= 0 ? size : -1;
}

} // namespace

Manifest::Alternative Manifest::compressed(int n) const
{
    const QString number = QString::number(n);
    return {value("Zstd", "Url_" + number), size_value(value("Zstd", "Size_" + number)), QString()};
}

QVector<Manifest::Alternative> Manifest::patches(int n) const
{
    QVector<Alternative> found;
    // A handful of earlier editions at most; a hostile manifest cannot make this walk long.
    for (int k = 0; k < 16; ++k) {
        const QString suffix = QString::number(n) + (k == 0 ? QString() : "_" + QString::number(k));
        const QString from = value("Patch", "From_" + suffix);
        if (from.isEmpty())
            break;
        found.append({value("Patch", "Url_" + suffix), size_value(value("Patch", "Size_" + suffix)), from});
    }
    return found;
}

Result Manifest::check() const
{
    // A control character (a NUL above all) would cut a value short in one reader and not in
    // another: no value may hold one.
    for (const Named_Value &named : other) {
        for (const QChar ch : named.value)
            if (ch.category() == QChar::Other_Control)
                return keyed(named.name.section('/', -1), Run_Text::tr("holds a control character"));
    }
    // Most manifests hold no byte that could begin one: their entries are passed over in one scan.
    const bool suspect = may_hold_control(values);
    for (size_t n = 0; suspect && n < entries.size(); ++n)
        for (int f = 0; f < Field_Count; ++f)
            if (holds_control(field(n, f)))
                return keyed(QString("%1_%2").arg(QLatin1String(field_places[f].key)).arg(n),
                             Run_Text::tr("holds a control character"));

    // A Count that is absent, not a number or below 1 reads as 0, and the pass still examines
    // entry 0 once: those are the entries that must be sound. So is a Main_Number that is absent
    // or not a number: entry 0.
    const int total = qMax(count(), 1);
    const int main = main_number();
    if (main < 0)
        return keyed("Main_Number", Run_Text::tr("must name one of the entries 0 to %1").arg(total - 1));
    // The main program is whatever Path_<Main_Number> names, an entry the pass examines or not
    // (a Count that reads as 0 leaves a release's main program beyond it). The program started
    // must still lie in the installation, and without that path there is none to start.
    if (main >= total) {
        const QString key = "Path_" + QString::number(main);
        const QString path = value("Path", key);
        if (const Result sound = check_path(path, path.section('/', -1)); !sound)
            return keyed(key, sound.error());
    }
    if (has_key("Current", "Rollout") && rollout() < 0)
        return keyed("Rollout", Run_Text::tr("must be a whole number from 0 to 100"));

    // Each entry's own rules hold or not whatever the others say, so those are checked on every
    // core; what is reported is still the first rule broken in the order of the entries.
    Result broken;
    const int first_broken = first_broken_entry(total, &broken);

    // Paths are compared as their stored bytes, in a table of entry numbers: no copy and no
    // allocation per entry.
    std::vector<QByteArray> kept_apart; // the paths of entries kept among the named values
    for (int n = int(entries.size()); n < first_broken; ++n)
        kept_apart.push_back(path_of(n).toUtf8());
    const auto path_bytes = [&](int n) {
        if (n < int(entries.size())) {
            const Stored_Entry &entry = entries[size_t(n)];
            return std::string_view(values.constData() + entry.start[Path], entry.length[Path]);
        }
        const QByteArray &path = kept_apart[size_t(n) - entries.size()];
        return std::string_view(path.constData(), size_t(path.size()));
    };
    size_t table_size = 16;
    while (table_size < 2 * size_t(qMax(first_broken, 0)))
        table_size *= 2;
    std::vector<int> table(table_size, -1);
    // Windows file names ignore case: two entries that differ only in it are one file there, and
    // installing both would leave whichever came last.
    const bool windows_names = value("Current", "Edition").startsWith('W');
    QSet<QString> seen_folded;
    for (int n = 0; n < first_broken; ++n) {
        const std::string_view path = path_bytes(n);
        size_t slot = std::hash<std::string_view>()(path) & (table_size - 1);
        for (; table[slot] >= 0; slot = (slot + 1) & (table_size - 1))
            if (path_bytes(table[slot]) == path)
                return keyed("Path_" + QString::number(n),
                             Run_Text::tr("names the same file as an earlier entry"));
        table[slot] = n;
        if (windows_names) {
            const QString folded = path_of(n).toCaseFolded();
            if (seen_folded.contains(folded))
                return keyed("Path_" + QString::number(n),
                             Run_Text::tr("differs only in case from an earlier entry"));
            seen_folded.insert(folded);
        }
    }
    return broken;
}

int Manifest::first_broken_entry(int total, Result *why) const
{
    // Below a few thousand entries a thread costs more than it saves.
    const int lanes = total < 4096 ? 1 : qBound(1, usable_cores(), 8);
    std::vector<int> first(size_t(lanes), total);
    std::vector<Result> reasons(static_cast<size_t>(lanes));
    std::atomic<int> lowest{total}; // a lane stops once an earlier entry is known to be broken
    const auto scan = [&](int lane) {
        Url_Memo urls;
        const int end = int(qint64(total) * (lane + 1) / lanes);
        for (int n = int(qint64(total) * lane / lanes); n < end && n < lowest.load(); ++n) {
            Result sound = check_entry(n, &urls);
            if (!sound) {
                first[size_t(lane)] = n;
                reasons[size_t(lane)] = sound;
                for (int seen = lowest.load(); n < seen && !lowest.compare_exchange_weak(seen, n);)
                    ;
                return;
            }
        }
    };
    std::vector<std::thread> helpers;
    for (int lane = 1; lane < lanes; ++lane)
        helpers.emplace_back(scan, lane);
    scan(0);
    for (std::thread &helper : helpers)
        helper.join();
    for (int lane = 0; lane < lanes; ++lane)
        if (first[size_t(lane)] < total) {
            *why = reasons[size_t(lane)];
            return first[size_t(lane)];
        }
    return total;
}

Result Manifest::check_entry(int n, Url_Memo *urls) const
{
    const auto key = [n](const char *name) {
        return QString::fromLatin1(name) + QLatin1Char('_') + QString::number(n);
    };
    // Checked on the stored values where the rule allows it: a digest is hexadecimal ASCII, so
    // its bytes pass exactly when its text does; a manifest of 50,000 entries checks each one.
    // An entry kept among the named values (far out of order) is looked up by its keys.
    const bool stored = n < int(entries.size());
    const auto bytes = [&](Field f) {
        return stored ? field(size_t(n), f)
                      : value(QLatin1String(field_places[f].section), key(field_places[f].key)).toUtf8();
    };
    const auto has = [&](Field f) {
        return stored ? bool(entries[size_t(n)].present & (1u << f))
                      : has_key(QLatin1String(field_places[f].section), key(field_places[f].key));
    };
    const QString file = utf8_text(bytes(File));
    Result sound = check_file_name(file);
    if (!sound)
        return keyed(key("File"), sound.error());
    if (!is_hex_digest(bytes(Md5), 32))
        return keyed(key("Md5"), Run_Text::tr("is not 32 hexadecimal digits"));
    if (has(Size) && size_value(utf8_text(bytes(Size))) < 0)
        return keyed(key("Size"), Run_Text::tr("is not a number of bytes"));
    if (has(Sha256) && !is_hex_digest(bytes(Sha256), 64))
        return keyed(key("Sha256"), Run_Text::tr("is not 64 hexadecimal digits"));
    sound = check_url(utf8_text(bytes(Url)), urls);
    if (!sound)
        return keyed(key("Url"), sound.error());
    sound = check_path(utf8_text(bytes(Path)), file);
    if (!sound)
        return keyed(key("Path"), sound.error());
    return Result();
}
