// The process-wide text table over the built-in English file, and its lookups.
#include "ui/ui_texts.h"

#include "foundation/log.h"
#include "foundation/oshelp.h"
#include "ui/id_names.h"

#include <QFile>

#include <vector>

// The English file is compiled into this static library; its registration must be pulled in by
// name, or the linker drops it. The macro declares the registration function, which lives in the
// global namespace, so this must too.
static void init_english_resource() { Q_INIT_RESOURCE(ui_texts); }

namespace tv {

namespace {

// Shown while the line counter is still 0, that is when no language file has reached the parser.
// The next id is for a parse that stopped at a line.
constexpr uint32_t ids_e_lang_file = 163;
constexpr uint32_t ids_e_lang_invalid = 205;
constexpr uint32_t ids_second = 257; // then seconds .. months at 258 .. 266, infinite at 267

// Written by fill_text_table and reset_ui_texts only. The counter is also set by a successful
// parse, so a value above 0 does not mean failure.
struct text_state {
    text_map loaded;
    uint32_t line = 0; // the language file's line counter; 0 until a parse has begun
};

// A local static is built on first use, so a lookup made during another file's static
// initialisation still finds a constructed table.
text_state& state() {
    static text_state s;
    return s;
}

// A failure is only logged and the table is returned as far as it was filled, so every lookup must
// cope with a missing id.
text_map parse_builtin() {
    init_english_resource();
    QFile f(QStringLiteral(":/ui/english.lng"));
    text_map table;
    if (!f.open(QIODevice::ReadOnly)) {
        log_printf("ui: the built-in English texts are missing\n");
        return table;
    }
    QByteArray data = f.readAll();
    language_parse_result r = parse_language_file(std::string_view(data.constData(), data.size()),
                                                  table, find_builtin_id_name);
    if (!r.ok)
        log_printf("ui: built-in English texts: line %u: %s\n", r.line, r.error.c_str());
    else if (r.long_line)
        log_printf("ui: built-in English texts end early at the over-long line %u\n", r.long_line);
    return table;
}

// The pointer leads into the table. For the loaded table it dies with the next successful
// fill_text_table or reset_ui_texts, so callers convert the text at once. An empty text is still a
// hit, not null.
const std::string* find(const text_map& t, uint32_t section, uint32_t id, uint32_t variant) {
    auto it = t.find(text_key{section, id, variant});
    return it == t.end() ? nullptr : &it->second;
}

QString from_utf8(const std::string& s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

} // namespace

const text_map& builtin_texts() {
    // Parsed by the first caller and never changed afterwards.
    static const text_map table = parse_builtin();
    return table;
}

const text_map& loaded_texts() { return state().loaded; }

bool lookup_text(QString& out, uint32_t section, uint32_t id, uint32_t variant) {
    // A loaded text wins even when it is empty: an entry "" gives true and an empty `out`, and the
    // English text is not consulted.
    if (const std::string* s = find(state().loaded, section, id, variant)) {
        out = from_utf8(*s);
        return true;
    }
    if (section != text_section_strings)
        return false;
    // Built-in strings have no variants.
    const std::string* s = find(builtin_texts(), section, id, 0);
    if (!s || s->empty())
        return false;
    out = from_utf8(*s);
    return true;
}

QString get_text(uint32_t section, uint32_t id, uint32_t variant) {
    QString out;
    // The result can be ignored because `out` stays empty when nothing is found.
    lookup_text(out, section, id, variant);
    return out;
}

QString ui_text(uint32_t id) { return get_text(text_section_strings, id, 0); }

QString builtin_text(uint32_t id) {
    const std::string* s = find(builtin_texts(), text_section_strings, id, 0);
    return s ? from_utf8(*s) : QString();
}

QString ui_format(uint32_t id, std::initializer_list<QString> args) {
    std::vector<std::string> utf8;
    utf8.reserve(args.size());
    for (const QString& a : args)
        utf8.push_back(a.toStdString());
    // The views point into `utf8`, so that vector must be complete before they are made and must
    // outlive format_inserts. The same holds for `text` and `t`.
    std::vector<std::string_view> views(utf8.begin(), utf8.end());
    QByteArray text = ui_text(id).toUtf8();
    std::string_view t(text.constData(), static_cast<size_t>(text.size()));
    std::string out = format_inserts(t, views);
    return from_utf8(out);
}

// The second search differs from the one in lookup_text: it takes any section, uses the variant
// asked for, and accepts an empty built-in text as found.
bool lookup_window_text(QString& out, uint32_t section, uint32_t id, uint32_t variant) {
    if (lookup_text(out, section, id, variant))
        return true;
    const std::string* s = find(builtin_texts(), section, id, variant);
    if (!s)
        return false;
    out = from_utf8(*s);
    return true;
}

QString window_text(uint32_t section, uint32_t id, uint32_t variant) {
    QString out;
    lookup_window_text(out, section, id, variant);
    return out;
}

bool fill_text_table(std::string_view data) {
    text_state& s = state();
    // Parsed into a local table, so a file that fails halfway leaves the texts in use untouched.
    text_map table;
    language_parse_result r = parse_language_file(data, table, find_id_name);
    // Stored before the result is tested, because language_load_message needs the line of a failed
    // parse.
    s.line = r.line;
    if (!r.ok) {
        log_printf("ui: language file: line %u: %s\n", r.line, r.error.c_str());
        return false;
    }
    if (r.long_line)
        log_printf("ui: language file: line %u is longer than %zu bytes; it and every line "
                   "after it are ignored\n",
                   r.long_line, language_file_max_line);
    // The previous texts end up in the local table and are freed on return. Ids missing from the
    // new file therefore fall back to English, not to the previous language.
    s.loaded.swap(table);
    return true;
}

bool read_language_file(const std::string& path) {
    std::string data;
    if (!read_file(path, data, language_file_max_bytes)) {
        log_printf("ui: language file %s cannot be read or is larger than %zu bytes\n",
                   path.c_str(), language_file_max_bytes);
        return false;
    }
    return fill_text_table(data);
}

bool load_ui_texts(const std::string& program_folder) {
    return read_language_file(program_folder + "/tervane.lng");
}

uint32_t language_file_line() { return state().line; }

QString language_load_message() {
    uint32_t line = state().line;
    // A file that could not be read leaves the counter alone, so 0 leads to the file message. With
    // the counter at 12 the other text is used and its "%d" becomes "12".
    if (line == 0)
        return builtin_text(ids_e_lang_file);
    // The text is ours (a language file cannot replace it) and holds one "%d".
    QString text = builtin_text(ids_e_lang_invalid);
    return text.replace(QStringLiteral("%d"), QString::number(line));
}

void reset_ui_texts() {
    state().loaded.clear();
    state().line = 0;
}

QString format_duration(uint32_t seconds) {
    // Holds the bytes that the views in `units` point to, so it must live until the call below
    // returns. Index 0 is id 257 and index 10 is id 267, the infinite text.
    QByteArray texts[11];
    duration_units units;
    for (uint32_t i = 0; i < 11; ++i) {
        texts[i] = ui_text(ids_second + i).toUtf8();
        units.text[i] =
            std::string_view(texts[i].constData(), static_cast<size_t>(texts[i].size()));
    }
    return from_utf8(tv::format_duration(seconds, units));
}

} // namespace tv
