// The language-file parser and the formatters of the text table; plain C++, no Qt.
#include "texts/text_table.h"
#include "foundation/text.h"

#include <cinttypes>
#include <cstdio>

namespace tv {

namespace {

// Turns language files into a map of texts and fills in texts for display. The parser goes line by
// line with one open entry as its state: a key line closes the entry before it and opens the next,
// and quoted lines add to the open one. Escapes are decoded and the text stored only when an entry
// closes, so the end of the data has to close the last one. The formatters are independent of the
// parser and keep nothing between calls.
bool is_blank(char c) { return is_space_byte(c); }

std::string_view trim(std::string_view s) { return trim_space(s); }

// Goes left to right once and never looks again at what it wrote. `from` must not be empty, or i
// would stop advancing.
void replace_all(std::string& s, std::string_view from, char to) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        if (s.compare(i, from.size(), from) == 0) {
            out.push_back(to);
            i += from.size();
        } else {
            out.push_back(s[i++]);
        }
    }
    s.swap(out);
}

// Reads a name up to white space, ".", "=" or the end; the byte that ended it is consumed and
// returned in `end` (0 at the line's end).
std::string_view read_name(std::string_view line, size_t& pos, char& end) {
    // The name may come out empty, as when the line starts with "=" or "."; the lookup then
    // decides.
    size_t start = pos;
    while (pos < line.size() && !is_blank(line[pos]) && line[pos] != '.' && line[pos] != '=')
        ++pos;
    std::string_view name = line.substr(start, pos - start);
    end = 0;
    if (pos < line.size())
        end = line[pos++];
    return name;
}

struct open_entry {
    bool open = false;
    text_key key;
    std::string text;
};

void close_entry(open_entry& e, text_map& out) {
    // Decoding waits until here so that an escape split over two pieces, a backslash ending one
    // and "n" starting the next, still becomes a line feed.
    if (!e.open)
        return;
    // One pass per escape over the whole text, in this order; a backslash before anything else
    // stays, and a backslash has no escape of its own.
    replace_all(e.text, "\\n", '\n');
    replace_all(e.text, "\\r", '\r');
    replace_all(e.text, "\\t", '\t');
    // A key that occurs twice keeps its later text.
    out[e.key] = std::move(e.text);
    e = open_entry{};
}

// A piece is the bytes between a line's first and last double quote.
bool append_piece(std::string_view piece, open_entry& e, std::string& error) {
    if (!e.open) {
        error = "a quoted piece without an entry before it";
        return false;
    }
    // A lone quote would pass as both the opening and the closing one, hence the size test.
    if (piece.size() < 2 || piece.back() != '"') {
        error = "a quoted piece without its closing quote";
        return false;
    }
    // Pieces join with nothing between them, and quotes inside a piece stay as they are.
    e.text.append(piece.substr(1, piece.size() - 2));
    return true;
}

// Builds the key from one of these forms: "A.B" gives {A, B, 0}, "A.B.3" gives {A, B, 3}, a single
// name starting with "IDS" goes to the strings section, and any other single name becomes a
// section with id 0.
bool parse_key_line(std::string_view line, open_entry& e, id_name_finder names,
                    std::string& error) {
    size_t pos = 0;
    char end = 0;
    std::string_view first = read_name(line, pos, end);
    uint32_t first_id = names(first);
    // The finder's 0 means "not found", so no usable name can have the id 0.
    if (first_id == 0) {
        error = "unknown name '" + std::string(first) + "'";
        return false;
    }
    text_key key;
    if (end == '.') {
        // Blanks are allowed after the first dot but not after the second, where a digit must
        // follow at once.
        while (pos < line.size() && is_blank(line[pos]))
            ++pos;
        std::string_view second = read_name(line, pos, end);
        uint32_t second_id = names(second);
        if (second_id == 0) {
            error = "unknown name '" + std::string(second) + "'";
            return false;
        }
        key = {first_id, second_id, 0};
        if (end == '.') {
            size_t digits = pos;
            uint64_t variant = 0;
            while (pos < line.size() && line[pos] >= '0' && line[pos] <= '9') {
                variant = variant * 10 + static_cast<uint64_t>(line[pos] - '0');
                // Testing after each digit keeps the value within 32 bits before the next
                // multiplication, so the 64-bit sum cannot wrap.
                if (variant > UINT32_MAX) {
                    error = "variant number out of range";
                    return false;
                }
                ++pos;
            }
            if (pos == digits) {
                error = "no variant number after the second '.'";
                return false;
            }
            key.variant = static_cast<uint32_t>(variant);
            if (pos < line.size())
                ++pos; // the byte after the number goes with it
        }
    } else if (first.substr(0, 3) == "IDS") {
        key = {text_section_strings, first_id, 0};
    } else {
        key = {first_id, 0, 0};
    }
    // The byte that ended the key was consumed, so "NAME=" finds no "=" here: a blank (or a dot)
    // must stand before it.
    while (pos < line.size() && (is_blank(line[pos]) || line[pos] == '.'))
        ++pos;
    if (pos >= line.size() || line[pos] != '=') {
        error = "no '=' after the key";
        return false;
    }
    ++pos;
    while (pos < line.size() && is_blank(line[pos]))
        ++pos;
    // The entry opens only once the whole key line up to "=" has proved valid.
    e.open = true;
    e.key = key;
    e.text.clear();
    if (pos < line.size() && line[pos] == '"')
        return append_piece(line.substr(pos), e, error);
    // Anything else behind "=" is ignored: the text comes from the pieces on the next lines.
    return true;
}

} // namespace

language_parse_result parse_language_file(std::string_view data, text_map& out,
                                          id_name_finder names) {
    out.clear();
    language_parse_result r;
    r.line = 1;
    open_entry e;
    size_t pos = 0;
    while (pos < data.size()) {
        size_t lf = data.find('\n', pos);
        size_t len = (lf == std::string_view::npos ? data.size() : lf) - pos;
        std::string_view raw = data.substr(pos, len);
        // A last line without a line feed is still handled, and a final line feed adds no empty
        // line.
        pos = lf == std::string_view::npos ? data.size() : lf + 1;
        // Measured before trimming, so blanks at either end count towards the limit.
        if (raw.size() > language_file_max_line) {
            // Ends the parse as if the data ended here; what came before stays.
            r.long_line = r.line;
            break;
        }
        std::string_view line = trim(raw);
        // Blank and comment lines leave the entry open, so they may stand between its pieces.
        if (r.line == 1 || line.empty() || line.front() == '#') {
            // Line 1 carries the byte-order mark and a comment in every file.
        } else if (line.front() == '"') {
            // Returning before the increment leaves r.line on the offending line and r.ok false.
            if (!append_piece(line, e, r.error))
                return r;
        } else {
            // Closing comes first because parse_key_line overwrites the entry; the finished text
            // is thus kept even when the new key is bad.
            close_entry(e, out);
            if (!parse_key_line(line, e, names, r.error))
                return r;
        }
        ++r.line;
    }
    // Reached after an over-long line as well, which therefore counts as success with long_line
    // set.
    close_entry(e, out);
    r.ok = true;
    return r;
}

namespace {

bool parse_i64(std::string_view s, int64_t& v) {
    bool neg = !s.empty() && s.front() == '-';
    if (neg)
        s.remove_prefix(1);
    // Nineteen digits cannot overflow 64 unsigned bits, so the range test after the loop is
    // enough. A bare "-" fails here, and the lowest int64_t is refused because its magnitude
    // exceeds INT64_MAX.
    if (s.empty() || s.size() > 19)
        return false;
    uint64_t u = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        u = u * 10 + static_cast<uint64_t>(c - '0');
    }
    if (u > static_cast<uint64_t>(INT64_MAX))
        return false;
    v = neg ? -static_cast<int64_t>(u) : static_cast<int64_t>(u);
    return true;
}

// Formats one argument by a printf conversion such as "d", "lu", "04X" or "s"; false when the
// conversion is not one of these or a number is wanted and the argument is none.
bool convert(std::string_view spec, std::string_view arg, std::string& out) {
    size_t i = 0;
    while (i < spec.size() && std::string_view("-+ 0#").find(spec[i]) != std::string_view::npos)
        ++i;
    while (i < spec.size() && spec[i] >= '0' && spec[i] <= '9')
        ++i;
    if (i < spec.size() && spec[i] == '.') {
        ++i;
        while (i < spec.size() && spec[i] >= '0' && spec[i] <= '9')
            ++i;
    }
    std::string_view flags = spec.substr(0, i);
    std::string_view rest = spec.substr(i);
    // The first match wins, so "ll" must come before "l". The size is dropped because numbers are
    // always passed as 64 bits: "lu" becomes "llu".
    for (std::string_view size : {"I64", "ll", "l", "h", "w"})
        if (rest.substr(0, size.size()) == size) {
            rest.remove_prefix(size.size());
            break;
        }
    // Only flag characters, digits and a dot reach the format string, at most four of them, which
    // bounds width and precision.
    if (rest.size() != 1 || flags.size() > 4)
        return false;
    char conv = rest[0];
    char buf[64];
    std::string fmt = "%" + std::string(flags);
    if (conv == 's' || conv == 'S') {
        fmt += "s";
        std::string a(arg);
        // The first call only measures; the second writes the text and its terminator, which the
        // resize then drops.
        int n = std::snprintf(nullptr, 0, fmt.c_str(), a.c_str());
        if (n < 0)
            return false;
        std::string s(static_cast<size_t>(n) + 1, '\0');
        std::snprintf(s.data(), s.size(), fmt.c_str(), a.c_str());
        s.resize(static_cast<size_t>(n));
        out += s;
        return true;
    }
    if (std::string_view("diuxXo").find(conv) == std::string_view::npos)
        return false;
    int64_t v = 0;
    if (!parse_i64(arg, v))
        return false;
    fmt += "ll";
    fmt += conv;
    int n;
    // The unsigned conversions show a negative argument as 64-bit two's complement: "-1" with "X"
    // gives sixteen F digits.
    if (conv == 'd' || conv == 'i')
        n = std::snprintf(buf, sizeof buf, fmt.c_str(), static_cast<long long>(v));
    else
        n = std::snprintf(buf, sizeof buf, fmt.c_str(), static_cast<unsigned long long>(v));
    // A width can outgrow the buffer: "100d" needs 100 characters, so the conversion is refused
    // and the insert stays as written.
    if (n < 0 || static_cast<size_t>(n) >= sizeof buf)
        return false;
    out.append(buf, static_cast<size_t>(n));
    return true;
}

} // namespace

// Copies the text in one pass and does not scan inserted arguments again, so a "%1" inside an
// argument stays literal.
std::string format_inserts(std::string_view text, std::span<const std::string_view> args) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        if (c != '%' || i + 1 >= text.size()) {
            out.push_back(c);
            ++i;
            continue;
        }
        char next = text[i + 1];
        if (next == '%') {
            out.push_back('%');
            i += 2;
            continue;
        }
        if (next == 'n') {
            out.push_back('\n');
            i += 2;
            continue;
        }
        if (next < '1' || next > '9') {
            out.push_back(c);
            ++i;
            continue;
        }
        size_t j = i + 1;
        size_t number = static_cast<size_t>(text[j++] - '0');
        // A second digit always belongs to the number, a third never does: "%123" is insert 12
        // followed by "3".
        if (j < text.size() && text[j] >= '0' && text[j] <= '9')
            number = number * 10 + static_cast<size_t>(text[j++] - '0');
        std::string_view spec = "s";
        // For "%1!d!" at i = 0, j is 2 here, the closing mark is at 4, the conversion is "d" and
        // reading goes on at 5. Without a closing mark the "!" is ordinary text.
        if (j < text.size() && text[j] == '!') {
            size_t close = text.find('!', j + 1);
            if (close != std::string_view::npos) {
                spec = text.substr(j + 1, close - j - 1);
                j = close + 1;
            }
        }
        std::string converted;
        // The number is at least 1, and the size test comes first, so the index stays in range.
        if (number > args.size() || !convert(spec, args[number - 1], converted)) {
            out.append(text.substr(i, j - i));
        } else {
            out += converted;
        }
        i = j;
    }
    return out;
}

// Each limit is two of the next larger unit, and division drops the remainder: 119 gives 119
// seconds, 120 gives 2 minutes, 7199 gives 119 minutes. A month counts as 30 days.
std::string format_duration(uint32_t seconds, const duration_units& units) {
    if (seconds == 0xFFFFFFFFu)
        return std::string(units.text[10]);
    uint32_t n;
    size_t unit;
    if (seconds < 120) {
        n = seconds;
        unit = 0;
    } else if (seconds < 7200) {
        n = seconds / 60;
        unit = 2;
    } else if (seconds < 172800) {
        n = seconds / 3600;
        unit = 4;
    } else if (seconds < 5184000) {
        n = seconds / 86400;
        unit = 6;
    } else {
        n = seconds / 2592000;
        unit = 8;
    }
    // Each plural follows its singular in the table; 0 takes the plural.
    if (n != 1)
        ++unit;
    return std::to_string(n) + " " + std::string(units.text[unit]);
}

} // namespace tv
