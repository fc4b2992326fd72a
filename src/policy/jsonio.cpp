/*
 * Reads JSON text strictly into a Json tree, notes where in the text values end, and builds
 * failure texts that Document::locate can place at a line and column. Document::parse runs the
 * Parser over the whole text. The Parser builds the tree, stores value end offsets in Impl::marks
 * as the positions option asks, and records keys met twice when repeats are allowed. Line-feed
 * offsets are gathered only after a successful parse. The read_* functions and read_record check
 * values of the tree and return ReadErrors that point at the offending value or key, asking the
 * Document about repeated keys. The writers serialise a tree compactly, indented, appended at a
 * given depth, or only count its compact size.
 */
#include "policy/jsonio.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

namespace mirel::policy {

namespace {

constexpr std::string_view kFewer = "fewer elements in array";

// Wraps a name in backticks, the quoting every failure text uses for field and variant names.
std::string backquoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '`';
  out += s;
  out += '`';
  return out;
}

// Shortest text that reads back to the same double, in plain decimal
// notation, with ".0" on whole values.
std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  // Fixed notation of the largest and smallest doubles runs to a few hundred characters, which
  // fits here.
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

void append_quoted(std::string& out, std::string_view s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          static const char* hex = "0123456789abcdef";
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

}  // namespace

// ---------------------------------------------------------------------------
// Failure texts

std::string name_list(std::span<const std::string_view> names) {
  // An empty list gives "there are no fields", ["a"] gives `a`, ["a","b"] gives `a` or `b`, and
  // three or more give one of `a`, `b`, `c`.
  if (names.empty()) return "there are no fields";
  if (names.size() == 1) return backquoted(names[0]);
  if (names.size() == 2) return backquoted(names[0]) + " or " + backquoted(names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += backquoted(names[i]);
  }
  return out;
}

std::string name_list(std::initializer_list<std::string_view> names) {
  return name_list(std::span<const std::string_view>(names.begin(), names.size()));
}

// Names a value's kind, with its content for scalars, for the first half of a type or value
// message. 7 gives integer `7`, 2.5 gives floating point `2.5` and "x" gives string "x" with
// escapes. Containers give only sequence or map.
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case Json::value_t::number_float: return "floating point `" + float_text(v.get<double>()) + "`";
    case Json::value_t::string: {
      std::string out = "string ";
      append_quoted(out, v.get_ref<const std::string&>());
      return out;
    }
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "byte array";
    case Json::value_t::discarded: return "discarded value";
  }
  return "value";
}

// The three ReadError fields are the text, the value to place it at, and whether the key rather
// than the value's end is meant. For example, 1.5 read as u32 gives invalid type: floating point
// `1.5`, expected u32.
ReadError invalid_type(const Json& v, std::string_view expected) {
  return {"invalid type: " + describe(v) + ", expected " + std::string(expected), &v, false};
}

ReadError invalid_value(const Json& v, std::string_view expected) {
  return {"invalid value: " + describe(v) + ", expected " + std::string(expected), &v, false};
}

// The count and the place come in separately because the length checked, for example record
// elements after a tag, need not be the array's own size.
ReadError invalid_length(std::size_t n, std::string_view expected, const Json* at) {
  return {"invalid length " + std::to_string(n) + ", expected " + std::string(expected), at, false};
}

ReadError missing_field(std::string_view name, const Json* object) {
  return {"missing field " + backquoted(name), object, false};
}

// at_key is true because the key itself, not its value, is what is unknown.
ReadError unknown_field(std::string_view key, std::span<const std::string_view> allowed,
                        const Json* member_value) {
  return {"unknown field " + backquoted(key) + ", expected " + name_list(allowed), member_value,
          true};
}

ReadError unknown_variant(std::string_view name, std::span<const std::string_view> allowed,
                          const Json* at) {
  return {"unknown variant " + backquoted(name) + ", expected " + name_list(allowed), at, false};
}

// Like unknown_field, the message is placed at the member's key.
ReadError duplicate_field(std::string_view name, const Json* member_value) {
  return {"duplicate field " + backquoted(name), member_value, true};
}

// ---------------------------------------------------------------------------
// Document and the strict text reader

struct Document::Impl {
  // marks and repeats hold addresses into this tree, so they match only nodes of it that have not
  // been moved out.
  Json root;
  // Text offsets are kept as "bytes consumed" counts; lines are found from
  // the offsets of the line feeds.
  struct Mark {
    // Consumed count just past the key's closing quote, used when a caller asks for the key's
    // place.
    std::size_t key_end = 0;
    std::size_t end = 0;
    bool has_key = false;
  };
  // Looked up by address, so a caller must pass the very node inside root, not a copy of it.
  std::unordered_map<const Json*, Mark> marks;
  struct Repeat {
    // The member table's address as get_ref returns it; repeated and repeat_within compare against
    // the same address.
    const Json::object_t* object;
    std::string key;
  };
  // One entry per extra occurrence, so a key written three times is listed twice.
  std::vector<Repeat> repeats;
  // Ascending offsets of every '\n', filled by Document::parse only when positions are kept.
  std::vector<std::size_t> line_feeds;

  TextPos pos(std::size_t consumed) const {
    auto it = std::lower_bound(line_feeds.begin(), line_feeds.end(), consumed);
    std::size_t line = static_cast<std::size_t>(it - line_feeds.begin());
    std::size_t line_start = line == 0 ? 0 : line_feeds[line - 1] + 1;
    return TextPos{line + 1, consumed - line_start};
  }
};

namespace {

// Recursive-descent reader over one text. p_ walks from begin_ to end_ and values are written into
// doc_.root. The first failure stops the parse and leaves its message in err_ and its place in
// err_consumed_.
class Parser {
 public:
  Parser(std::string_view text, ParseOptions opt, Document::Impl& doc)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), opt_(opt), doc_(doc) {}

  // The root's place is noted whenever any positions are wanted, even under Positions::top. Only
  // whitespace may follow the single top value.
  bool run() {
    if (!value(doc_.root, 0)) return false;
    if (opt_.positions != Positions::none) mark(&doc_.root, consumed(), 0, false);
    skip_ws();
    if (p_ != end_) return fail_at("trailing characters");
    return true;
  }

  std::string error() const {
    // An offset counts the bytes consumed up to and including the fault.
    std::size_t line = 1, start = 0;
    for (std::size_t i = 0; i < err_consumed_; ++i) {
      if (begin_[i] == '\n') {
        ++line;
        start = i + 1;
      }
    }
    return err_ + " at line " + std::to_string(line) + " column " +
           std::to_string(err_consumed_ - start);
  }

 private:
  std::size_t consumed() const { return static_cast<std::size_t>(p_ - begin_); }

  // The character under p_ is at fault.
  bool fail_at(std::string msg) {
    err_ = std::move(msg);
    // Counting the faulty byte as consumed makes the column that byte's own 1-based column. At the
    // end of the text there is no byte to add.
    err_consumed_ = consumed() + (p_ < end_ ? 1 : 0);
    return false;
  }
  // The text ended too early.
  bool fail_eof(std::string msg) {
    err_ = std::move(msg);
    err_consumed_ = consumed();
    return false;
  }
  // For faults found after reading past the culprit: a duplicate key is placed at its closing
  // quote and an out-of-range number at its last digit.
  bool fail_after(std::string msg, std::size_t consumed_count) {
    err_ = std::move(msg);
    err_consumed_ = consumed_count;
    return false;
  }

  void skip_ws() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // Positions::top notes only the root's direct members and elements at depth 1, and deeper values
  // get no mark.
  bool tracking(std::size_t depth) const {
    return opt_.positions == Positions::all || (opt_.positions == Positions::top && depth <= 1);
  }

  // A later mark for the same address replaces the earlier one.
  void mark(const Json* v, std::size_t end, std::size_t key_end, bool has_key) {
    doc_.marks[v] = Document::Impl::Mark{key_end, end, has_key};
  }

  // Drops the places and repeats noted for `v` and everything inside it.
  void forget(const Json& v) {
    doc_.marks.erase(&v);
    if (v.is_object()) {
      const auto* obj = &v.get_ref<const Json::object_t&>();
      // Repeats are matched by member-table address, so those of nested objects go too.
      std::erase_if(doc_.repeats, [obj](const Document::Impl::Repeat& r) { return r.object == obj; });
      for (const auto& [k, member] : *obj) forget(member);
    } else if (v.is_array()) {
      for (const Json& element : v.get_ref<const Json::array_t&>()) forget(element);
    }
  }

  // With `keep` false the value is checked but nothing is built (`out` is
  // left as it was).
  bool value(Json& out, std::size_t depth, bool keep = true) {
    // With keep false the same grammar is parsed but out stays untouched.
    skip_ws();
    if (p_ == end_) return fail_eof("EOF while parsing a value");
    switch (*p_) {
      case '{': return object(out, depth, keep);
      case '[': return array(out, depth, keep);
      case '"': {
        if (!keep) {
          skipped_.clear();  // one buffer for every string passed over
          return string(skipped_);
        }
        std::string s;
        if (!string(s)) return false;
        out = std::move(s);
        return true;
      }
      // Literals are matched byte by byte, so "tru" at the end of the text fails with EOF and
      // "trux" fails with expected value at the x.
      case 't': return literal("true", keep ? &out : nullptr, Json(true));
      case 'f': return literal("false", keep ? &out : nullptr, Json(false));
      case 'n': return literal("null", keep ? &out : nullptr, Json(nullptr));
      default:
        if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) return number(keep ? &out : nullptr);
        return fail_at("expected value");
    }
  }

  // `out` none: checked only.
  bool literal(std::string_view word, Json* out, Json v) {
    for (char c : word) {
      if (p_ == end_) return fail_eof("EOF while parsing a value");
      if (*p_ != c) return fail_at("expected value");
      ++p_;
    }
    if (out) *out = std::move(v);
    return true;
  }

  // depth counts the containers already open around this one, and the root container is at depth
  // 0. A limit of N therefore allows N nested levels and refuses the next one at its opening
  // bracket.
  bool enter(std::size_t depth) {
    if (depth + 1 > kJsonDepthLimit) return fail_at("recursion limit exceeded");
    return true;
  }

  bool object(Json& out, std::size_t depth, bool keep) {
    if (!enter(depth)) return false;
    ++p_;
    Json::object_t scratch_obj;  // stays empty when nothing is kept
    Json scratch;                // stays null: nothing is written into it
    if (keep) out = Json::object();
    auto& obj = keep ? out.get_ref<Json::object_t&>() : scratch_obj;
    std::set<std::string> seen;  // keys of an object not kept, when repeats are refused
    skip_ws();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    std::string key;
    for (;;) {
      if (p_ == end_) return fail_eof("EOF while parsing an object");
      // Keys go through the same escape and UTF-8 checks as string values.
      if (*p_ != '"') return fail_at("key must be a string");
      key.clear();
      if (!string(key)) return false;
      // Taken before the spaces and colon, so the key's place and a duplicate error point at its
      // closing quote.
      const std::size_t key_end = consumed();
      skip_ws();
      if (p_ == end_) return fail_eof("EOF while parsing an object");
      if (*p_ != ':') return fail_at("expected `:`");
      ++p_;
      if (!keep) {
        // For an object that is not built, this set is the only record of its keys. When repeats
        // are allowed, nothing is kept about such objects.
        if (opt_.duplicates == DuplicateKeys::refuse && !seen.insert(key).second)
          return fail_after("duplicate field `" + key + "`", key_end);
        if (!value(scratch, depth + 1, false)) return false;
      } else if (!member(obj, key, key_end, depth)) {
        return false;
      }
      skip_ws();
      if (p_ == end_) return fail_eof("EOF while parsing an object");
      if (*p_ == ',') {
        ++p_;
        skip_ws();
        // A comma must be followed by another member, so {"a":1,} fails at the brace.
        if (p_ != end_ && *p_ == '}') return fail_at("trailing comma");
        continue;
      }
      if (*p_ == '}') {
        ++p_;
        return true;
      }
      return fail_at("expected `,` or `}`");
    }
  }

  // One member of a kept object; p_ is after its colon.
  bool member(Json::object_t& obj, const std::string& key, std::size_t key_end, std::size_t depth) {
    // try_emplace both finds the key and reserves its slot, so a first occurrence needs one
    // lookup.
    auto [it, inserted] = obj.try_emplace(key);
    if (!inserted) {
      if (opt_.duplicates == DuplicateKeys::refuse) {
        return fail_after("duplicate field `" + key + "`", key_end);
      }
      // The earlier value is freed here; whatever was noted about it must
      // go too, or a later value placed at the same address inherits it.
      forget(it->second);
      // With repeats allowed, the later value replaces the earlier one. The key is listed so that
      // Document::repeated and repeat_within can still refuse it.
      doc_.repeats.push_back({&obj, key});
      it->second = nullptr;
    }
    // skip_key reaches only the root object's members. The value is still fully checked but stored
    // as null, so the key stays present.
    const bool kept = !(depth == 0 && opt_.skip_key && opt_.skip_key(key));
    if (!value(it->second, depth + 1, kept)) return false;
    if (!kept) it->second = nullptr;
    // Member values are marked at once with their key's end, unlike array elements below.
    if (tracking(depth + 1)) mark(&it->second, consumed(), key_end, true);
    return true;
  }

  bool array(Json& out, std::size_t depth, bool keep) {
    if (!enter(depth)) return false;
    ++p_;
    Json::array_t scratch_arr;  // stays empty when nothing is kept
    Json scratch;               // stays null: nothing is written into it
    if (keep) out = Json::array();
    auto& arr = keep ? out.get_ref<Json::array_t&>() : scratch_arr;
    skip_ws();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    // Elements move while the array grows: their places are noted once it is whole.
    const bool track = keep && tracking(depth + 1);
    std::vector<std::size_t> ends;
    for (std::size_t index = 0;; ++index) {
      if (keep) {
        arr.emplace_back();
        // skip_index reaches only the root array's elements. A skipped element stays as null, so
        // later indices keep their positions.
        const bool kept = !(depth == 0 && opt_.skip_index && opt_.skip_index(index));
        if (!value(arr.back(), depth + 1, kept)) return false;
        if (!kept) arr.back() = nullptr;
      } else if (!value(scratch, depth + 1, false)) {
        return false;
      }
      if (track) ends.push_back(consumed());
      skip_ws();
      if (p_ == end_) return fail_eof("EOF while parsing a list");
      if (*p_ == ',') {
        ++p_;
        skip_ws();
        if (p_ != end_ && *p_ == ']') return fail_at("trailing comma");
        continue;
      }
      if (*p_ == ']') {
        ++p_;
        break;
      }
      return fail_at("expected `,` or `]`");
    }
    // arr no longer grows, so these addresses are final, and ends[i] belongs to arr[i] because
    // both were filled in step.
    for (std::size_t i = 0; i < ends.size(); ++i) mark(&arr[i], ends[i], 0, false);
    return true;
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Four hex digits after "\u"; p_ is on the first.
  bool hex4(unsigned& out) {
    out = 0;
    for (int i = 0; i < 4; ++i) {
      if (p_ == end_) return fail_eof("EOF while parsing a string");
      int h = hex(*p_);
      if (h < 0) return fail_at("invalid escape");
      out = out * 16 + static_cast<unsigned>(h);
      ++p_;
    }
    return true;
  }

  // Encodes a code point up to U+10FFFF in one to four bytes. string() refuses or combines
  // surrogates before calling here.
  static void put_utf8(std::string& s, unsigned cp) {
    if (cp < 0x80) {
      s += static_cast<char>(cp);
    } else if (cp < 0x800) {
      s += static_cast<char>(0xC0 | (cp >> 6));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      s += static_cast<char>(0xE0 | (cp >> 12));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      s += static_cast<char>(0xF0 | (cp >> 18));
      s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // Length of the well-formed UTF-8 sequence at p_ (lead byte >= 0x80), or 0.
  std::size_t utf8_len() const {
    const auto* u = reinterpret_cast<const unsigned char*>(p_);
    const std::size_t left = static_cast<std::size_t>(end_ - p_);
    auto cont = [&](std::size_t i) { return i < left && (u[i] & 0xC0) == 0x80; };
    const unsigned char c = u[0];
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
      if (!cont(1) || !cont(2)) return 0;
      if (c == 0xE0 && u[1] < 0xA0) return 0;   // overlong
      if (c == 0xED && u[1] >= 0xA0) return 0;  // surrogate
      return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
      if (!cont(1) || !cont(2) || !cont(3)) return 0;
      if (c == 0xF0 && u[1] < 0x90) return 0;   // overlong
      if (c == 0xF4 && u[1] >= 0x90) return 0;  // beyond U+10FFFF
      return 4;
    }
    return 0;
  }

  // p_ is on the opening quote.
  bool string(std::string& out) {
    ++p_;
    for (;;) {
      // Plain ASCII runs are appended in one call. The scan stops at the quote, a backslash, a
      // control byte, or a byte from 0x80 up, each handled below.
      const char* run = p_;
      while (p_ != end_) {
        const auto c = static_cast<unsigned char>(*p_);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++p_;
      }
      out.append(run, p_);
      if (p_ == end_) return fail_eof("EOF while parsing a string");
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return fail_at("control character (\\u0000-\\u001F) found while parsing a string");
      if (c >= 0x80) {
        const std::size_t n = utf8_len();
        if (n == 0) return fail_at("invalid UTF-8 in string");
        // Well-formed multibyte sequences are copied unchanged, so out stays valid UTF-8.
        out.append(p_, n);
        p_ += n;
        continue;
      }
      // Escape.
      ++p_;
      if (p_ == end_) return fail_eof("EOF while parsing a string");
      const char e = *p_;
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          ++p_;
          unsigned cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) {
            // Stepping back one byte makes fail_at place the error on the last hex digit of the
            // escape.
            --p_;
            return fail_at("lone trailing surrogate in hex escape");
          }
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') {
              if (p_ == end_) return fail_eof("EOF while parsing a string");
              return fail_at("lone leading surrogate in hex escape");
            }
            p_ += 2;
            unsigned lo = 0;
            if (!hex4(lo)) return false;
            if (lo < 0xDC00 || lo > 0xDFFF) {
              --p_;
              return fail_at("lone leading surrogate in hex escape");
            }
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          put_utf8(out, cp);
          // hex4 has already moved past the digits, so the ++p_ below must not run.
          continue;
        }
        default: return fail_at("invalid escape");
      }
      ++p_;
    }
  }

  bool digit() const { return p_ != end_ && *p_ >= '0' && *p_ <= '9'; }

  // `out` none: checked only.
  bool number(Json* out) {
    // Follows the JSON number grammar: an optional minus, no leading zeros ("01" fails at the 1),
    // and digits required after '.' and after an exponent sign.
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_) return fail_eof("EOF while parsing a value");
    if (!digit()) return fail_at("invalid number");
    std::uint64_t mag = 0;
    bool overflow = false;
    if (*p_ == '0') {
      ++p_;
      if (digit()) return fail_at("invalid number");
    } else {
      while (digit()) {
        const unsigned d = static_cast<unsigned>(*p_ - '0');
        // Checks mag*10+d against the largest uint64 before computing it. Once set, overflow sends
        // the number to the floating path below.
        if (mag > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
        mag = mag * 10 + d;
        ++p_;
      }
    }
    bool is_float = false;
    if (p_ != end_ && *p_ == '.') {
      is_float = true;
      ++p_;
      if (p_ == end_) return fail_eof("EOF while parsing a value");
      if (!digit()) return fail_at("invalid number");
      while (digit()) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      is_float = true;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_) return fail_eof("EOF while parsing a value");
      if (!digit()) return fail_at("invalid number");
      while (digit()) ++p_;
    }
    if (!is_float && !overflow) {
      // Non-negative integers up to 18446744073709551615 stay unsigned.
      if (!negative) {
        if (out) *out = mag;
        return true;
      }
      // Negatives down to -2^63 fit int64. Here 0 - mag wraps in unsigned arithmetic, so
      // -9223372036854775808 reads exactly, and "-0" becomes the integer 0, not -0.0.
      if (mag <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
        if (out) *out = mag == 0 ? std::int64_t{0} : static_cast<std::int64_t>(0 - mag);
        return true;
      }
    }
    // Floats, and integers too large for 64 bits, are parsed from the whole text, so
    // 18446744073709551616 becomes the double 1.8446744073709552e19.
    double d = 0;
    auto r = std::from_chars(start, p_, d);
    // from_chars reports both too large and too small as out of range, and underflows tells them
    // apart. 1e-400 reads as 0.0, or -0.0 when negative, while 1e400 fails at its last digit.
    if (r.ec == std::errc::result_out_of_range) {
      if (!underflows(start, p_)) return fail_after("number out of range", consumed());
      d = negative ? -0.0 : 0.0;
    } else if (r.ec != std::errc() || r.ptr != p_ || !std::isfinite(d)) {
      return fail_after("number out of range", consumed());
    }
    if (out) *out = d;
    return true;
  }

  // Whether a well-formed number too far from 1 to be a double is tiny
  // rather than huge: the decimal exponent of its first significant digit.
  static bool underflows(const char* s, const char* e) {
    const char* p = s;
    if (*p == '-') ++p;
    long long lead = 0;  // power of ten of the first non-zero digit, before the exponent
    bool found = false;
    long long int_digits = 0;
    const char* q = p;
    while (q != e && *q >= '0' && *q <= '9') {
      ++int_digits;
      ++q;
    }
    for (const char* r = p; r != q; ++r) {
      if (*r != '0') {
        lead = (q - r) - 1;
        found = true;
        break;
      }
    }
    if (q != e && *q == '.') {
      ++q;
      long long pos = 0;
      while (q != e && *q >= '0' && *q <= '9') {
        ++pos;
        if (!found && *q != '0') {
          lead = -pos;
          found = true;
        }
        ++q;
      }
    }
    long long exp = 0;
    if (q != e && (*q == 'e' || *q == 'E')) {
      ++q;
      bool neg = false;
      if (*q == '+' || *q == '-') neg = *q++ == '-';
      while (q != e && *q >= '0' && *q <= '9') {
        // Exponent digits beyond about a billion are passed over without being added, which keeps
        // exp from overflowing.
        if (exp < 1000000000LL) exp = exp * 10 + (*q - '0');
        ++q;
      }
      if (neg) exp = -exp;
    }
    return found && lead + exp < 0;
  }

  // Start of the text, from which consumed() and error() count bytes.
  const char* begin_;
  const char* p_;
  const char* end_;
  ParseOptions opt_;
  Document::Impl& doc_;
  // One buffer reused for every string passed over with keep false.
  std::string skipped_;
  std::string err_;
  std::size_t err_consumed_ = 0;
};

}  // namespace

// Defined here, where Impl is complete, as unique_ptr's deleter needs the full type.
Document::Document(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

// A failed parse returns only the message with its line and column, and the partly built Impl is
// dropped.
Result<Document, std::string> Document::parse(std::string_view text, ParseOptions options) {
  auto impl = std::make_unique<Impl>();
  Parser parser(text, options, *impl);
  if (!parser.run()) return Err(parser.error());
  if (options.positions != Positions::none) {
    // memchr hops from line feed to line feed, giving the sorted list that Impl::pos searches.
    for (const char* q = text.data(), *e = text.data() + text.size();
         (q = static_cast<const char*>(std::memchr(q, '\n', static_cast<std::size_t>(e - q))));
         ++q) {
      impl->line_feeds.push_back(static_cast<std::size_t>(q - text.data()));
    }
  }
  return Document(std::move(impl));
}

const Json& Document::value() const { return impl_->root; }

// Moves the tree out and clears marks and repeats. After this, position, locate, repeated and
// repeat_within on this Document find nothing.
Json Document::take() && {
  Json v = std::move(impl_->root);
  impl_->marks.clear();
  impl_->repeats.clear();
  return v;
}

// Gives the place of the value's last character, or of its key's closing quote when key is asked
// and the value is a member. In {"a":12} the value gives column 7 and the key gives column 4.
std::optional<TextPos> Document::position(const Json& v, bool key) const {
  auto it = impl_->marks.find(&v);
  if (it == impl_->marks.end()) return std::nullopt;
  if (key && it->second.has_key) return impl_->pos(it->second.key_end);
  return impl_->pos(it->second.end);
}

// Uses the same " at line L column C" ending as parse failures. A ReadError with no place, or one
// pointing at an unmarked value, keeps its bare text.
std::string Document::locate(const ReadError& e) const {
  if (e.at == nullptr) return e.text;
  auto p = position(*e.at, e.at_key);
  if (!p) return e.text;
  return e.text + " at line " + std::to_string(p->line) + " column " + std::to_string(p->column);
}

// Linear in the number of repeats. object must be a node inside this Document's tree for its
// address to match.
bool Document::repeated(const Json& object, std::string_view key) const {
  if (!object.is_object()) return false;
  const auto* obj = &object.get_ref<const Json::object_t&>();
  for (const auto& r : impl_->repeats) {
    if (r.object == obj && r.key == key) return true;
  }
  return false;
}

// Collects the member-table address of every object in v and below, then returns the first
// recorded repeat inside v. The error points at the key of the last, surviving value.
std::optional<ReadError> Document::repeat_within(const Json& v) const {
  if (impl_->repeats.empty()) return std::nullopt;
  std::unordered_set<const Json::object_t*> objects;
  // Nesting is bounded by the reader's depth limit, so recursion is safe.
  auto collect = [&objects](auto& self, const Json& x) -> void {
    if (x.is_object()) {
      objects.insert(&x.get_ref<const Json::object_t&>());
      for (const auto& [k, member] : x.get_ref<const Json::object_t&>()) self(self, member);
    } else if (x.is_array()) {
      for (const Json& element : x.get_ref<const Json::array_t&>()) self(self, element);
    }
  };
  collect(collect, v);
  for (const auto& r : impl_->repeats) {
    if (!objects.count(r.object)) continue;
    auto it = r.object->find(r.key);
    return duplicate_field(r.key, it == r.object->end() ? nullptr : &it->second);
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Checked conversions

namespace {

// A JSON integer as a signed 128-bit-free pair: sign and magnitude.
struct IntValue {
  bool negative;
  std::uint64_t mag;
};

// Subtracting the cast negative from zero gives its magnitude even for the lowest int64, whose
// int64 negation would overflow.
std::optional<IntValue> int_of(const Json& v) {
  if (v.is_number_unsigned()) return IntValue{false, v.get<std::uint64_t>()};
  if (v.is_number_integer()) {
    const std::int64_t i = v.get<std::int64_t>();
    if (i < 0) return IntValue{true, 0 - static_cast<std::uint64_t>(i)};
    return IntValue{false, static_cast<std::uint64_t>(i)};
  }
  return std::nullopt;
}

template <class T>
Result<T, ReadError> read_int(const Json& v, std::string_view expected) {
  auto iv = int_of(v);
  if (!iv) return Err(invalid_type(v, expected));
  // Unsigned targets refuse every negative: -1 as u32 gives invalid value: integer `-1`, expected
  // u32. A float such as 1.0 is an invalid type for every integer target.
  if constexpr (std::is_unsigned_v<T>) {
    if (iv->negative || iv->mag > std::numeric_limits<T>::max()) return Err(invalid_value(v, expected));
    return static_cast<T>(iv->mag);
  } else {
    const auto max = static_cast<std::uint64_t>(std::numeric_limits<T>::max());
    if (iv->negative) {
      // The negative bound is one beyond max: for i32, -2147483648 reads and -2147483649 is
      // refused.
      if (iv->mag > max + 1) return Err(invalid_value(v, expected));
      return static_cast<T>(static_cast<std::int64_t>(0 - iv->mag));
    }
    if (iv->mag > max) return Err(invalid_value(v, expected));
    return static_cast<T>(iv->mag);
  }
}

}  // namespace

Result<std::uint32_t, ReadError> read_u32(const Json& v) { return read_int<std::uint32_t>(v, "u32"); }
Result<std::uint64_t, ReadError> read_u64(const Json& v) { return read_int<std::uint64_t>(v, "u64"); }
Result<std::int32_t, ReadError> read_i32(const Json& v) { return read_int<std::int32_t>(v, "i32"); }
Result<std::int64_t, ReadError> read_i64(const Json& v) { return read_int<std::int64_t>(v, "i64"); }

Result<double, ReadError> read_f64(const Json& v) {
  if (v.is_number_float()) return v.get<double>();
  // Integers are widened, and above 2^53 the nearest double is taken.
  if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return static_cast<double>(v.get<std::int64_t>());
  return Err(invalid_type(v, "f64"));
}

// Any number reads, as a number member promises: one beyond single precision
// becomes an infinite value, which the member's own range check then refuses
// in its own words.
Result<float, ReadError> read_f32(const Json& v) {
  if (!v.is_number()) return Err(invalid_type(v, "f32"));
  // The check above makes v a number, so read_f64 succeeds here.
  const double x = *read_f64(v);
  // Rounding to the nearest float: up to half a step above the largest
  // finite one still gives it, from there on the result is infinite.
  constexpr double kMax = std::numeric_limits<float>::max();
  // Floats just below the largest finite one are 2^104 apart, so half a step is 2^103.
  constexpr double kHalfStep = 0x1p103;
  constexpr float kInf = std::numeric_limits<float>::infinity();
  // The sign is kept: -1e39 becomes -inf, while 3.4e38 stays finite.
  if (std::fabs(x) >= kMax + kHalfStep) return std::signbit(x) ? -kInf : kInf;
  return static_cast<float>(x);
}

Result<bool, ReadError> read_bool(const Json& v) {
  if (!v.is_boolean()) return Err(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

Result<std::string, ReadError> read_string(const Json& v) {
  if (!v.is_string()) return Err(invalid_type(v, "a string"));
  return v.get_ref<const std::string&>();
}

namespace {
// out is written only on success, so a failed read leaves the target as it was.
template <class T>
Result<void, ReadError> assign(Result<T, ReadError> r, T& out) {
  if (!r) return Err(std::move(r).error());
  out = std::move(r).value();
  return {};
}
}  // namespace

Result<void, ReadError> read_into(const Json& v, std::uint32_t& out) { return assign(read_u32(v), out); }
Result<void, ReadError> read_into(const Json& v, std::uint64_t& out) { return assign(read_u64(v), out); }
Result<void, ReadError> read_into(const Json& v, std::int32_t& out) { return assign(read_i32(v), out); }
Result<void, ReadError> read_into(const Json& v, std::int64_t& out) { return assign(read_i64(v), out); }
Result<void, ReadError> read_into(const Json& v, double& out) { return assign(read_f64(v), out); }
Result<void, ReadError> read_into(const Json& v, float& out) { return assign(read_f32(v), out); }
Result<void, ReadError> read_into(const Json& v, bool& out) { return assign(read_bool(v), out); }
Result<void, ReadError> read_into(const Json& v, std::string& out) {
  if (!v.is_string()) return Err(invalid_type(v, "a string"));
  out = v.get_ref<const std::string&>();
  return {};
}
// Any value is accepted and copied whole.
Result<void, ReadError> read_into(const Json& v, Json& out) {
  out = v;
  return {};
}

// A variant is spelt either as its bare name, giving no payload, or as a one-key map such as
// {"Gain": 3}. The map form gives the name's index in names and a pointer to the 3 inside v.
Result<Variant, ReadError> read_variant(const Json& v, std::span<const std::string_view> names) {
  auto find = [&](const std::string& s) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == s) return i;
    }
    return std::nullopt;
  };
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    auto i = find(s);
    if (!i) return Err(unknown_variant(s, names, &v));
    return Variant{*i, nullptr};
  }
  if (v.is_object()) {
    // Empty maps and maps with two or more keys are refused with invalid value.
    if (v.size() != 1) return Err(invalid_value(v, "map with a single key"));
    auto it = v.begin();
    auto i = find(it.key());
    // An unknown name given as a map key is placed at that key (at_key true) rather than at the
    // map.
    if (!i) return Err(ReadError{unknown_variant(it.key(), names).text, &it.value(), true});
    return Variant{*i, &it.value()};
  }
  return Err(invalid_type(v, "string or map"));
}

Result<std::size_t, ReadError> read_name(const Json& v, std::span<const std::string_view> names) {
  auto r = read_variant(v, names);
  if (!r) return Err(std::move(r).error());
  // Names carry no data: "x" and {"x": null} both read, while {"x": 1} is an invalid type with
  // expected unit.
  if (r->payload != nullptr && !r->payload->is_null()) return Err(invalid_type(*r->payload, "unit"));
  return r->index;
}

Result<std::size_t, ReadError> read_name(const Json& v, std::initializer_list<std::string_view> names) {
  return read_name(v, std::span<const std::string_view>(names.begin(), names.size()));
}

// ---------------------------------------------------------------------------
// Records

namespace jsonio_detail {
bool is_array(const Json& v) { return v.is_array(); }
bool is_null(const Json& v) { return v.is_null(); }
std::size_t array_size(const Json& v) { return v.size(); }
// v must be an array and i must be below array_size(v).
const Json& array_at(const Json& v, std::size_t i) { return v[i]; }
}  // namespace jsonio_detail

// A record is accepted as a map of member names or as an array in member order. The first failing
// member stops the read, and members already read keep what they wrote.
Result<void, ReadError> read_record(const Json& v, std::string_view expected,
                                    std::initializer_list<Member> members,
                                    const RecordOptions& options) {
  const std::size_t count = members.size();
  // With expected "a range" and 2 members this builds "a range with 2 elements".
  auto with_count = [&] {
    std::string s(expected);
    s += " with " + std::to_string(count) + (count == 1 ? " element" : " elements");
    return s;
  };

  if (v.is_object()) {
    // Small records: a bit per member for "given".
    std::vector<bool> given(count, false);
    std::vector<std::string_view> allowed;
    // Keys come in the Json object's own iteration order, so when there are several faults the
    // first key in that order decides the error.
    for (const auto& kv : v.items()) {
      const std::string& key = kv.key();
      // The tag key holds the record's kind and is never matched against members.
      if (!options.tag.empty() && key == options.tag) continue;
      std::size_t idx = count;
      std::size_t i = 0;
      for (const Member& m : members) {
        if (m.name() == key) {
          idx = i;
          break;
        }
        ++i;
      }
      const Json& value = kv.value();
      if (idx == count) {
        if (options.unknown == Unknown::skip) continue;
        allowed.clear();
        for (const Member& m : members) allowed.push_back(m.name());
        return Err(unknown_field(key, allowed, &value));
      }
      // The parsed object holds one value per key, so a key written twice is known only through
      // the Document's repeat list. Without a doc, such a key reads with its last value.
      if (options.repeated == Repeated::refuse && options.doc != nullptr &&
          options.doc->repeated(v, key)) {
        return Err(duplicate_field(key, &value));
      }
      const Member& m = *(members.begin() + idx);
      auto r = m.read(value);
      if (!r) return r;
      given[idx] = true;
    }
    std::size_t i = 0;
    for (const Member& m : members) {
      // Required members are checked only after every key was read, so an unknown or bad key is
      // reported before a missing one.
      if (m.is_required() && !given[i]) return Err(missing_field(m.name(), &v));
      ++i;
    }
    return {};
  }

  if (v.is_array()) {
    // With a tag, the first element holds it and is passed over unread here, and n counts the
    // elements after it.
    const std::size_t skip = options.tag.empty() ? 0 : 1;
    const std::size_t n = v.size() > skip ? v.size() - skip : 0;
    std::size_t i = 0;
    for (const Member& m : members) {
      // With a tag and three members, the third optional, ["t", 1] gives n 1. The required second
      // member then fails with invalid length 1, expected ... with 3 elements.
      if (i < n) {
        auto r = m.read(v[i + skip]);
        if (!r) return r;
      } else if (m.is_required()) {
        // The length the client sent, whatever optional members come first.
        return Err(invalid_length(n, with_count(), &v));
      }
      ++i;
    }
    // Extra elements are refused only after every member was read, in the caller's own too_long
    // wording.
    if (n > count) return Err(invalid_length(n, options.too_long, &v));
    return {};
  }

  return Err(invalid_type(v, expected));
}

// ---------------------------------------------------------------------------
// Writers

namespace {
template <class J>
Result<std::string, std::string> dump(const J& v, int indent) {
  try {
    // Strict handling makes nlohmann throw on strings that are not valid UTF-8, and the exception
    // text becomes the Err. With ensure_ascii false, non-ASCII characters are written as their
    // UTF-8 bytes.
    return v.dump(indent, ' ', false, nlohmann::detail::error_handler_t::strict);
  } catch (const std::exception& e) {
    return Err(std::string(e.what()));
  }
}
}  // namespace

// Indent -1 gives compact output, and 2 gives two-space pretty output.
Result<std::string, std::string> write_compact(const Json& v) { return dump(v, -1); }
Result<std::string, std::string> write_compact(const OrderedJson& v) { return dump(v, -1); }
Result<std::string, std::string> write_pretty(const Json& v) { return dump(v, 2); }
Result<std::string, std::string> write_pretty(const OrderedJson& v) { return dump(v, 2); }

namespace {
// An output that only counts what the serializer hands it.
class CountingOutput final : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  void write_character(char) override { ++count; }
  void write_characters(const char*, std::size_t length) override { count += length; }
  std::size_t count = 0;
};
}  // namespace

// Runs the compact serializer into a counter, so the size is known without building the string.
// Invalid UTF-8 is replaced instead of thrown, so a value write_compact refuses still gets a
// count.
std::size_t compact_size(const Json& v) noexcept {
  try {
    auto out = std::make_shared<CountingOutput>();
    nlohmann::detail::serializer<Json> s(out, ' ', nlohmann::detail::error_handler_t::replace);
    // No pretty printing, no ASCII escaping and an indent step of 0 give the same layout as
    // write_compact.
    s.dump(v, false, false, 0);
    return out->count;
  } catch (...) {
    // Only allocation of the counter can fail: count the value as too large.
    return std::numeric_limits<std::size_t>::max();
  }
}

// At level 1, members go 4 spaces in and the closing bracket 2 spaces in. The opening bracket goes
// straight onto out's current end, so the caller writes any indentation before it.
Result<void, std::string> append_pretty(std::string& out, const Json& v, unsigned level) {
  try {
    // What `dump` does, started at the given depth and writing in place.
    nlohmann::detail::serializer<Json> s(nlohmann::detail::output_adapter<char, std::string>(out), ' ',
                                         nlohmann::detail::error_handler_t::strict);
    s.dump(v, true, false, 2, 2 * level);
    return {};
  } catch (const std::exception& e) {
    return Err(std::string(e.what()));
  }
}

// JSON has no NaN or infinities, so such values become null.
Json json_number(double x) { return std::isfinite(x) ? Json(x) : Json(nullptr); }

}  // namespace mirel::policy
