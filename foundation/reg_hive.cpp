// The registry hive model and its text form.
#include "foundation/reg_hive.h"

#include "foundation/text.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace tv {

namespace {

// 64 MiB; from_text refuses a longer text before it parses any line.
constexpr size_t max_hive_text = 64u << 20;

// Quoted text: \\ \" \n \r \t, other control bytes and DEL as \xHH; other bytes as they are.
std::string quote(std::string_view s) {
    std::string q = "\"";
    for (char ch : s) {
        // The range test below needs the unsigned value: where char is signed, a UTF-8 byte such
        // as 0xC3 would be negative and be escaped as a control byte.
        unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
        case '\\':
            q += "\\\\";
            break;
        case '"':
            q += "\\\"";
            break;
        case '\n':
            q += "\\n";
            break;
        case '\r':
            q += "\\r";
            break;
        case '\t':
            q += "\\t";
            break;
        default:
            if (c < 0x20 || c == 0x7F) {
                q += "\\x";
                q += hex_str(std::string_view(&ch, 1));
            } else {
                q += ch;
            }
        }
    }
    return q + "\"";
}

// Reads a quoted text at pos (which holds '"'); pos ends after the closing quote.
bool unquote(std::string_view line, size_t& pos, std::string& out) {
    // On success pos lets the caller go on with what follows the quote, such as the '=' after a
    // value name. On failure pos and out may already have changed.
    if (pos >= line.size() || line[pos] != '"')
        return false;
    ++pos;
    out.clear();
    while (pos < line.size()) {
        char c = line[pos++];
        if (c == '"')
            return true;
        if (c != '\\') {
            out += c;
            continue;
        }
        if (pos >= line.size())
            return false;
        // The character after a backslash is consumed here, so an escaped quote cannot end the
        // text in the test above.
        char e = line[pos++];
        switch (e) {
        case '\\':
            out += '\\';
            break;
        case '"':
            out += '"';
            break;
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        case 't':
            out += '\t';
            break;
        case 'x': {
            bytes b;
            // Exactly two digits belong to the escape: "\x41B" gives "AB". The length test comes
            // first because substr would return a shorter piece near the end.
            if (pos + 2 > line.size() || !hex_decode(line.substr(pos, 2), b))
                return false;
            out += b;
            pos += 2;
            break;
        }
        default:
            return false;
        }
    }
    return false;
}

std::string hex_list(std::string_view data) {
    std::string s;
    for (size_t i = 0; i < data.size(); ++i) {
        if (i != 0)
            s += ',';
        s += hex_str(data.substr(i, 1));
    }
    return s;
}

bool parse_hex_list(std::string_view s, bytes& out) {
    out.clear();
    // Empty data is legal and is what hex_list writes for a value without bytes.
    if (s.empty())
        return true;
    // Each step covers two digits and a comma. For "61,00" i is 0, then 3, where i + 2 equals the
    // size 5 and the list ends; "61," reaches i = 3 with no digits left and is refused.
    for (size_t i = 0;; i += 3) {
        if (i + 2 > s.size())
            return false;
        bytes b;
        if (!hex_decode(s.substr(i, 2), b))
            return false;
        out += b;
        if (i + 2 == s.size())
            return true;
        if (s[i + 2] != ',')
            return false;
    }
}

bool parse_hex_u32(std::string_view s, uint32_t& v) {
    // At most eight digits, so the number fits 32 bits; leading zeros count towards the limit.
    if (s.empty() || s.size() > 8)
        return false;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v, 16);
    // The whole text must be used up: from_chars alone would accept "12g" as 0x12.
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

std::string value_text(const reg_value& v) {
    if (v.type == reg_sz)
        return quote(v.data);
    // A dword whose data is not four bytes long falls through to the generic hex form below, which
    // keeps its bytes as they are.
    if (v.type == reg_dword && v.data.size() == 4) {
        uint32_t d = 0;
        // The data is little-endian, so the loop starts at the last byte: 78 56 34 12 becomes
        // "dword:12345678".
        for (int i = 3; i >= 0; --i)
            d = d << 8 | static_cast<unsigned char>(v.data[static_cast<size_t>(i)]);
        char buf[16];
        std::snprintf(buf, sizeof buf, "dword:%08x", d);
        return buf;
    }
    if (v.type == reg_binary)
        return "hex:" + hex_list(v.data);
    char buf[24];
    // The type goes into the prefix in hexadecimal, so types without a form of their own survive
    // saving and loading.
    std::snprintf(buf, sizeof buf, "hex(%x):", v.type);
    return buf + hex_list(v.data);
}

bool parse_value(std::string_view s, uint32_t& type, bytes& data) {
    if (!s.empty() && s[0] == '"') {
        size_t pos = 0;
        // Text after the closing quote makes the value bad.
        if (!unquote(s, pos, data) || pos != s.size())
            return false;
        type = reg_sz;
        return true;
    }
    if (s.substr(0, 6) == "dword:") {
        uint32_t d;
        if (!parse_hex_u32(s.substr(6), d))
            return false;
        type = reg_dword;
        data.clear();
        // Lowest byte first, the reverse of value_text: "dword:1" gives the bytes 01 00 00 00.
        for (int i = 0; i < 4; ++i)
            data += static_cast<char>(d >> (8 * i));
        return true;
    }
    if (s.substr(0, 4) == "hex:") {
        type = reg_binary;
        return parse_hex_list(s.substr(4), data);
    }
    if (s.substr(0, 4) == "hex(") {
        size_t close = s.find("):");
        // The type digits lie between "hex(" and "):"; with "hex():" they are empty and
        // parse_hex_u32 refuses them.
        if (close == std::string_view::npos || !parse_hex_u32(s.substr(4, close - 4), type))
            return false;
        return parse_hex_list(s.substr(close + 2), data);
    }
    return false;
}

} // namespace

// Changes ASCII letters only and keeps the length. Map keys are folded paths, and subkeys relies
// on the equal length to cut the original spelling at an offset found in the folded one.
std::string reg_hive::fold(std::string_view s) {
    std::string f(s);
    for (char& c : f)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return f;
}

bool reg_hive::normalise(std::string_view path, std::string& out) {
    out.clear();
    size_t i = 0;
    // Splits at backslashes and drops empty parts, so "\A\\B\" becomes "A\B", while "" and "\"
    // both give the empty root path. The letter case stays as given.
    while (i <= path.size()) {
        size_t j = path.find('\\', i);
        if (j == std::string_view::npos)
            j = path.size();
        std::string_view part = path.substr(i, j - i);
        // Control characters are refused because to_text writes key paths without escapes; a line
        // feed in one would split its section line.
        for (char c : part)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
                return false;
        if (!part.empty()) {
            if (!out.empty())
                out += '\\';
            out += part;
        }
        i = j + 1;
    }
    return true;
}

// Expects a path that went through normalise. An empty one finds the root's record, which exists
// only once set_value or from_text has made it.
reg_hive::key* reg_hive::find(std::string_view normalised) {
    auto it = m_keys.find(fold(normalised));
    return it == m_keys.end() ? nullptr : &it->second;
}

const reg_hive::key* reg_hive::find(std::string_view normalised) const {
    auto it = m_keys.find(fold(normalised));
    return it == m_keys.end() ? nullptr : &it->second;
}

bool reg_hive::key_exists(std::string_view path) const {
    std::string n;
    // The root counts as existing even without a record.
    return normalise(path, n) && (n.empty() || find(n) != nullptr);
}

void reg_hive::create_key(std::string_view path) {
    std::string n;
    if (!normalise(path, n) || n.empty())
        return;
    size_t pos = 0;
    // Walks from the top down and adds each missing level: "A\B\C" tries "A", "A\B" and "A\B\C". A
    // level already there keeps its spelling and its values.
    for (;;) {
        size_t j = n.find('\\', pos);
        std::string prefix = n.substr(0, j);
        auto [it, added] = m_keys.try_emplace(fold(prefix));
        if (added)
            it->second.path = prefix;
        if (j == std::string::npos)
            break;
        pos = j + 1;
    }
}

bool reg_hive::remove_key(std::string_view path) {
    std::string n;
    if (!normalise(path, n) || n.empty() || find(n) == nullptr)
        return false;
    std::string f = fold(n);
    std::string below = f + "\\";
    // The search starts at the folded path plus a backslash because siblings can sort in between:
    // "a-b" comes after "a" but before "a\b". The first entry from there shows whether a subkey
    // exists; if so, the key stays.
    auto next = m_keys.lower_bound(below);
    if (next != m_keys.end() && next->first.compare(0, below.size(), below) == 0)
        return false;
    m_keys.erase(f);
    return true;
}

bool reg_hive::remove_tree(std::string_view path) {
    std::string n;
    if (!normalise(path, n) || n.empty() || find(n) == nullptr)
        return false;
    std::string f = fold(n);
    std::string below = f + "\\";
    m_keys.erase(f);
    // All descendants share the prefix and so stand next to each other in the sorted map; the loop
    // ends at the first key without it. erase returns the next position, as the old iterator is no
    // longer valid.
    for (auto it = m_keys.lower_bound(below);
         it != m_keys.end() && it->first.compare(0, below.size(), below) == 0;)
        it = m_keys.erase(it);
    return true;
}

bool reg_hive::copy_tree(std::string_view path, std::vector<reg_key_copy>& out) const {
    std::string n;
    out.clear();
    if (!normalise(path, n) || n.empty() || find(n) == nullptr)
        return false;
    std::string f = fold(n);
    std::string below = f + "\\";
    const key& self = m_keys.at(f);
    // The key itself goes first and its descendants follow in map order, parents before children.
    // The root cannot be copied this way.
    out.push_back(reg_key_copy{self.path, self.values});
    for (auto it = m_keys.lower_bound(below);
         it != m_keys.end() && it->first.compare(0, below.size(), below) == 0; ++it)
        out.push_back(reg_key_copy{it->second.path, it->second.values});
    return true;
}

void reg_hive::restore_tree(std::string_view path, const std::vector<reg_key_copy>& copy) {
    // Clears the present tree first, so keys and values added since the copy do not survive. With
    // an empty copy this amounts to a removal.
    remove_tree(path);
    for (const reg_key_copy& c : copy) {
        create_key(c.path);
        key* k = find(c.path);
        if (k == nullptr)
            continue;
        // create_key leaves the spelling of an existing key alone, so the copied one is set here.
        k->path = c.path;
        for (const reg_value& v : c.values)
            put(*k, v.name, v.type, v.data);
    }
}

const reg_value* reg_hive::find_value(std::string_view path, std::string_view name) const {
    std::string n;
    if (!normalise(path, n))
        return nullptr;
    const key* k = find(n);
    if (k == nullptr)
        return nullptr;
    // The index maps the folded name to a position in values. The returned pointer refers into
    // that vector, so it holds only until the key's values change.
    auto it = k->index.find(fold(name));
    return it == k->index.end() ? nullptr : &k->values[it->second];
}

void reg_hive::set_value(std::string_view path, std::string_view name, uint32_t type, bytes data) {
    std::string n;
    if (!normalise(path, n))
        return;
    if (n.empty()) {
        // create_key ignores the empty path, so the root's record is made here; the find below
        // then succeeds in both branches.
        auto [it, added] = m_keys.try_emplace(std::string());
        (void)added;
    } else {
        create_key(n);
    }
    put(*find(n), name, type, std::move(data));
}

void reg_hive::put(key& k, std::string_view name, uint32_t type, bytes data) {
    // The position offered is the one push_back will fill. For a known name try_emplace changes
    // nothing, and the value keeps its place and first spelling while type and data are replaced.
    auto [it, added] = k.index.try_emplace(fold(name), k.values.size());
    if (!added) {
        reg_value& v = k.values[it->second];
        v.type = type;
        v.data = std::move(data);
        return;
    }
    k.values.push_back(reg_value{std::string(name), type, std::move(data)});
}

bool reg_hive::remove_value(std::string_view path, std::string_view name) {
    std::string n;
    if (!normalise(path, n))
        return false;
    key* k = find(n);
    if (k == nullptr)
        return false;
    auto it = k->index.find(fold(name));
    if (it == k->index.end())
        return false;
    // Taken before the index entry is erased, because the loop below still needs it.
    size_t pos = it->second;
    k->values.erase(k->values.begin() + static_cast<std::ptrdiff_t>(pos));
    k->index.erase(it);
    // Later values have moved down by one: after removing position 1 of three, the entry for
    // position 2 must say 1.
    for (auto& entry : k->index)
        if (entry.second > pos)
            --entry.second;
    return true;
}

bool reg_hive::values(std::string_view path, std::vector<reg_value>& out) const {
    std::string n;
    if (!normalise(path, n))
        return false;
    const key* k = find(n);
    if (k == nullptr) {
        // A root without a record is an empty key, not a missing one; out is left alone for a key
        // that does not exist.
        if (!n.empty())
            return false;
        out.clear();
        return true;
    }
    out = k->values;
    return true;
}

bool reg_hive::subkeys(std::string_view path, std::vector<std::string>& out) const {
    std::string n;
    if (!normalise(path, n) || (!n.empty() && find(n) == nullptr))
        return false;
    out.clear();
    // For the root the prefix is empty, so the loop passes over the whole map.
    std::string below = n.empty() ? std::string() : fold(n) + "\\";
    for (auto it = m_keys.lower_bound(below);
         it != m_keys.end() && it->first.compare(0, below.size(), below) == 0; ++it) {
        // Skips the root's own record and anything deeper than one level: below "a\", "a\b" is
        // listed and "a\b\c" is not.
        if (it->first.empty() || it->first.find('\\', below.size()) != std::string::npos)
            continue;
        out.push_back(it->second.path.substr(below.size()));
    }
    return true;
}

std::string reg_hive::to_text() const {
    std::string t = "REGEDIT4\n";
    // Map order puts a parent before its subkeys and the root, written as "[]", before everything
    // else. Values keep the order in which they were added.
    for (const auto& [f, k] : m_keys) {
        t += "\n[" + k.path + "]\n";
        for (const reg_value& v : k.values)
            t += (v.name.empty() ? std::string("@") : quote(v.name)) + "=" + value_text(v) + "\n";
    }
    return t;
}

bool reg_hive::from_text(std::string_view text, int& bad_lines) {
    bad_lines = 0;
    // The old content goes before the size check, so a refused text leaves the hive empty.
    m_keys.clear();
    if (text.size() > max_hive_text)
        return false;
    key* current = nullptr; // the section the value lines belong to
    size_t pos = 0;
    bool first = true;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.empty() || line[0] == ';')
            continue;
        // The header is optional and counts only as the first line that is neither blank nor a
        // comment; further down it is a bad line.
        if (first && line == "REGEDIT4") {
            first = false;
            continue;
        }
        first = false;
        if (line[0] == '[') {
            std::string n;
            if (line.back() != ']' || !normalise(line.substr(1, line.size() - 2), n)) {
                ++bad_lines;
                // Without this, the values under an unreadable section line would land in the
                // section before it; now each is counted as bad.
                current = nullptr;
                continue;
            }
            if (n.empty())
                m_keys.try_emplace(std::string());
            else
                create_key(n);
            current = find(n);
            continue;
        }
        std::string name;
        size_t p = 0;
        if (line[0] == '@') {
            p = 1;
        } else if (!unquote(line, p, name)) {
            ++bad_lines;
            continue;
        }
        uint32_t type;
        bytes data;
        // The '=' must follow the name directly, without spaces. A line that fails is counted and
        // skipped, and the section stays open for the next one.
        if (current == nullptr || p >= line.size() || line[p] != '=' ||
            !parse_value(line.substr(p + 1), type, data)) {
            ++bad_lines;
            continue;
        }
        put(*current, name, type, std::move(data));
    }
    // Bad lines do not make the result false; the caller learns of them only through bad_lines.
    return true;
}

} // namespace tv
