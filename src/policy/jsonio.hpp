// The JSON toolkit every request, reply, graph document, design document and
// workspace file goes through: a strict text reader, checked record readers
// with fixed failure texts, and writers.
//
// Reading happens in two steps. `Document::parse` turns text into a value
// (objects hold their members sorted by key in byte order), refusing what the
// general-purpose parser would let through: text after the value, nesting
// deeper than 128 levels, invalid UTF-8, numbers that overflow, and (as an
// option) repeated keys. Record readers then take a value and fill a record,
// visiting an object's members in ascending byte order of their keys and
// stopping at the first fault. A reader's failure is a `ReadError`; read from
// a parsed document, `Document::locate` adds " at line L column C".
//
// Only this header and the .cpp files of the JSON layer see the JSON library
// in full; everything here is declared against its forward declarations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "policy/result.hpp"

namespace mirel::policy {

// Values whose objects iterate (and are written) sorted by key in byte order.
using Json = nlohmann::json;
// Values whose objects keep a declared member order (file records, envelopes).
using OrderedJson = nlohmann::ordered_json;

// Deepest nesting of arrays and objects accepted in any text.
inline constexpr std::size_t kJsonDepthLimit = 128;

// ---------------------------------------------------------------------------
// Failures

// A reader's failure: the text that reaches clients, and the value at fault so
// that a read from a parsed document can say where it was.
struct ReadError {
  std::string text;
  const Json* at = nullptr;  // value at fault, when known
  bool at_key = false;       // the fault is that member's key, not its value
};

// Allowed names in backquotes: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string name_list(std::span<const std::string_view> names);
std::string name_list(std::initializer_list<std::string_view> names);

// What a value is, as failure texts describe it: "null", "boolean `true`",
// "integer `5`", "floating point `3.0`", "string \"b\"", "sequence", "map".
std::string describe(const Json& v);

// The failure texts, each built the one way every reader writes it.
ReadError invalid_type(const Json& v, std::string_view expected);   // "invalid type: {}, expected {}"
ReadError invalid_value(const Json& v, std::string_view expected);  // "invalid value: {}, expected {}"
ReadError invalid_length(std::size_t n, std::string_view expected, const Json* at = nullptr);
ReadError missing_field(std::string_view name, const Json* object = nullptr);
ReadError unknown_field(std::string_view key, std::span<const std::string_view> allowed,
                        const Json* member_value = nullptr);
ReadError unknown_variant(std::string_view name, std::span<const std::string_view> allowed,
                          const Json* at = nullptr);
ReadError duplicate_field(std::string_view name, const Json* member_value = nullptr);

// ---------------------------------------------------------------------------
// Text reading

enum class DuplicateKeys : std::uint8_t {
  keep_last,  // a repeated key keeps its last value; the document remembers it
  refuse,     // a repeated key anywhere fails the parse ("duplicate field `k`")
};

// Which values the document remembers the text position of (for failure
// texts of the record readers): none, the root and its direct members, or all.
enum class Positions : std::uint8_t { none, top, all };

struct ParseOptions {
  DuplicateKeys duplicates = DuplicateKeys::keep_last;
  Positions positions = Positions::all;
  // Direct members of the root whose values are checked like any text but
  // not kept: they read as null, so skipping a large member costs no memory
  // beyond its longest string. Object members are chosen by key, array
  // elements by position.
  bool (*skip_key)(std::string_view key) = nullptr;
  bool (*skip_index)(std::size_t index) = nullptr;
};

struct TextPos {
  std::size_t line = 1;
  std::size_t column = 0;  // byte column of the last character consumed
  bool operator==(const TextPos&) const = default;
};

// A value parsed from text, with what is needed to place a failure in it.
// Moving a document keeps those places valid; changing its value does not.
class Document {
 public:
  // Failure texts end in " at line L column C".
  static Result<Document, std::string> parse(std::string_view text, ParseOptions options = {});

  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();

  const Json& value() const;
  Json take() &&;

  // Where a value ends in the text (or its key, for a member), when remembered.
  std::optional<TextPos> position(const Json& v, bool key = false) const;
  // The error's text, followed by " at line L column C" when its place is known.
  std::string locate(const ReadError& e) const;
  // Whether the text gave `key` more than once in `object` (keep_last only).
  bool repeated(const Json& object, std::string_view key) const;
  // The first key the text gave twice in `v` or in any object inside it
  // (keep_last only), as "duplicate field `k`" placed at that key.
  std::optional<ReadError> repeat_within(const Json& v) const;

  struct Impl;  // opaque: the value and its places in the text

 private:
  explicit Document(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Parse, then read with `reader`; failures of either step come with positions.
template <class T, class F>
Result<T, std::string> read_text(std::string_view text, ParseOptions options, F&& reader) {
  auto doc = Document::parse(text, options);
  if (!doc) return Err(std::move(doc).error());
  Result<T, ReadError> r = reader(doc->value(), *doc);
  if (!r) return Err(doc->locate(r.error()));
  return std::move(r).value();
}

// The largest stored text whose reading failure is placed by reading it a
// second time with every position: above it the failure text goes unplaced,
// so that a damaged large file costs no more than an intact one.
inline constexpr std::size_t kPlacedStoredText = std::size_t{4} << 20;

// Reads a stored file's text. Positions cost many times the text itself, so
// the text is read without them; only a failure of `reader` reads it again
// with them to place its text (for a text up to `kPlacedStoredText`).
// Failures of the parse itself are always placed. The reader sees a
// document that knows repeated keys, as with `read_text`.
template <class T, class F>
Result<T, std::string> read_stored(std::string_view text, ParseOptions options, F&& reader) {
  options.positions = Positions::none;
  {
    auto doc = Document::parse(text, options);
    if (!doc) return Err(std::move(doc).error());
    Result<T, ReadError> r = reader(doc->value(), *doc);
    if (r) return std::move(r).value();
    if (text.size() > kPlacedStoredText) return Err(r.error().text);
  }
  options.positions = Positions::all;
  return read_text<T>(text, options, std::forward<F>(reader));
}

// ---------------------------------------------------------------------------
// Checked conversions. Each refuses with the texts above; the expected texts
// are "u32", "u64", "i32", "i64", "f64", "f32", "a boolean", "a string".
// Integer targets take only JSON integers (3.0 is refused); f64 and f32 take
// any number; f32 reads one beyond its range as an infinite value.

Result<std::uint32_t, ReadError> read_u32(const Json& v);
Result<std::uint64_t, ReadError> read_u64(const Json& v);
Result<std::int32_t, ReadError> read_i32(const Json& v);
Result<std::int64_t, ReadError> read_i64(const Json& v);
Result<double, ReadError> read_f64(const Json& v);
Result<float, ReadError> read_f32(const Json& v);
Result<bool, ReadError> read_bool(const Json& v);
Result<std::string, ReadError> read_string(const Json& v);

// Named values (enumerations). A string names the value; so does an object
// with exactly one member whose key is the name and whose value is null.
// Texts: "unknown variant `x`, expected ..."; an object with another number of
// members "invalid value: map, expected map with a single key"; a non-null
// member value "invalid type: ..., expected unit"; any other value "invalid
// type: ..., expected string or map". Returns the index into `names`.
Result<std::size_t, ReadError> read_name(const Json& v, std::span<const std::string_view> names);
Result<std::size_t, ReadError> read_name(const Json& v, std::initializer_list<std::string_view> names);

// Externally tagged variants carrying a value: {"name": payload} or, for a
// variant without a value, "name" (payload then null). The caller reads the
// payload and refuses a missing one itself (e.g. "invalid type: unit variant,
// expected newtype variant").
struct Variant {
  std::size_t index = 0;
  const Json* payload = nullptr;
};
Result<Variant, ReadError> read_variant(const Json& v, std::span<const std::string_view> names);

// A JSON array read element by element; other values fail with "invalid type:
// ..., expected {expected}".
template <class F>
Result<void, ReadError> read_seq(const Json& v, std::string_view expected, F&& each);

// Reading into a variable (used by the record members below).
Result<void, ReadError> read_into(const Json& v, std::uint32_t& out);
Result<void, ReadError> read_into(const Json& v, std::uint64_t& out);
Result<void, ReadError> read_into(const Json& v, std::int32_t& out);
Result<void, ReadError> read_into(const Json& v, std::int64_t& out);
Result<void, ReadError> read_into(const Json& v, double& out);
Result<void, ReadError> read_into(const Json& v, float& out);
Result<void, ReadError> read_into(const Json& v, bool& out);
Result<void, ReadError> read_into(const Json& v, std::string& out);
Result<void, ReadError> read_into(const Json& v, Json& out);  // any value, kept as is
template <class U>
Result<void, ReadError> read_into(const Json& v, std::optional<U>& out);  // null is none
template <class U>
Result<void, ReadError> read_into(const Json& v, std::vector<U>& out);  // "a sequence"

// ---------------------------------------------------------------------------
// Records: an object keyed by member name, or an array in member order.

// One member of a record: its name, whether it must be given, and where its
// value goes (a variable, read with read_into) or how it is read (a callable
// `Result<void, ReadError>(const Json&)`). Members that are not required keep
// the value their variable already holds when absent: set defaults first.
class Member {
 public:
  using Fn = Result<void, ReadError> (*)(const Json&, void*);
  Member(std::string_view name, bool required, Fn fn, void* target)
      : name_(name), required_(required), fn_(fn), target_(target) {}
  std::string_view name() const { return name_; }
  bool is_required() const { return required_; }
  Result<void, ReadError> read(const Json& v) const { return fn_(v, target_); }

 private:
  std::string_view name_;
  bool required_;
  Fn fn_;
  void* target_;
};

template <class T>
Member required(std::string_view name, T&& target);
template <class T>
Member optional(std::string_view name, T&& target);

enum class Unknown : std::uint8_t { refuse, skip };
enum class Repeated : std::uint8_t { keep_last, refuse };

struct RecordOptions {
  // Keys outside the member list: "unknown field `k`, expected ..." or skipped.
  Unknown unknown = Unknown::refuse;
  // A member the text gave twice: the last value counts, or "duplicate field
  // `k`". Refusing needs the document the value came from (parsed keep_last).
  Repeated repeated = Repeated::keep_last;
  const Document* doc = nullptr;
  // An internally tagged record: this key (object form) or the first element
  // (array form) names the variant and was read by the caller; it is passed
  // over and counts as no member.
  std::string_view tag = {};
  // Expected text when the array form has too many elements.
  std::string_view too_long = "fewer elements in array";
};

// Read a record. `expected` names it in failure texts ("struct Rename"); the
// array form's length texts say "{expected} with N elements". Object form:
// members visited in ascending byte order, the first fault wins, then the
// first absent required member in declared order. Array form: elements in
// member order; too few elements for a required member, or too many, fail
// with the element count (the tag not counted). Other values: invalid type.
//
// Members hold references to temporaries, so call this in one expression:
//   auto ok = read_record(v, "struct Rename", {required("name", r.name), ...});
Result<void, ReadError> read_record(const Json& v, std::string_view expected,
                                    std::initializer_list<Member> members,
                                    const RecordOptions& options = {});

// A record reader's last step: the filled record, or the failure that
// stopped read_record.
//   return finish_record(std::move(ok), std::move(r));
template <class T>
Result<std::decay_t<T>, ReadError> finish_record(Result<void, ReadError> ok, T&& record);

// read_into for a record type with `static Result<T, ReadError> read(const
// Json&)`, so that the record can be a member of another record.
template <class T>
Result<void, ReadError> read_into_record(const Json& v, T& out);

// ---------------------------------------------------------------------------
// Writers. Numbers: integers as written, whole floats with ".0" (3.0),
// exponents as "1e-05", non-finite numbers as null. Text that is not valid
// UTF-8 is a failure, never written.

Result<std::string, std::string> write_compact(const Json& v);         // keys sorted by bytes
Result<std::string, std::string> write_compact(const OrderedJson& v);  // declared order
Result<std::string, std::string> write_pretty(const Json& v);          // two-space indent
Result<std::string, std::string> write_pretty(const OrderedJson& v);
// Appends `v` in the pretty form as it stands at nesting `level` of an
// enclosing pretty text (its inner lines indented two spaces per level
// more), without an intermediate copy. On a failure `out` keeps what was
// appended so far.
Result<void, std::string> append_pretty(std::string& out, const Json& v, unsigned level);

// The length in bytes of the compact text of `v`, counted without building
// the text. Bytes that are not UTF-8 count as the replacement character
// they would be written as.
std::size_t compact_size(const Json& v) noexcept;

// A number member whose absence of a value shows as null: the value when
// finite, null otherwise (so the member never drops out of a record).
Json json_number(double x);

// ---------------------------------------------------------------------------
// Template definitions.

namespace jsonio_detail {
bool is_array(const Json& v);
bool is_null(const Json& v);
std::size_t array_size(const Json& v);
const Json& array_at(const Json& v, std::size_t i);

template <class T>
constexpr bool is_reader_v() {
  using V = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<V, Json> || std::is_arithmetic_v<V> || std::is_same_v<V, std::string>) {
    return false;
  } else {
    return std::is_invocable_r_v<Result<void, ReadError>, std::remove_reference_t<T>&, const Json&>;
  }
}

template <class T>
Member make_member(std::string_view name, bool req, T&& target) {
  using V = std::remove_reference_t<T>;
  if constexpr (is_reader_v<T>()) {
    return Member(name, req,
                  [](const Json& v, void* p) -> Result<void, ReadError> {
                    return (*static_cast<V*>(p))(v);
                  },
                  const_cast<void*>(static_cast<const void*>(&target)));
  } else {
    static_assert(std::is_lvalue_reference_v<T>, "a record member needs a variable to fill");
    static_assert(!std::is_const_v<V>, "a record member needs a variable to fill");
    return Member(name, req,
                  [](const Json& v, void* p) -> Result<void, ReadError> {
                    return read_into(v, *static_cast<V*>(p));
                  },
                  static_cast<void*>(&target));
  }
}
}  // namespace jsonio_detail

template <class T>
Member required(std::string_view name, T&& target) {
  return jsonio_detail::make_member(name, true, std::forward<T>(target));
}
template <class T>
Member optional(std::string_view name, T&& target) {
  return jsonio_detail::make_member(name, false, std::forward<T>(target));
}

template <class T>
Result<std::decay_t<T>, ReadError> finish_record(Result<void, ReadError> ok, T&& record) {
  if (!ok) return Err(std::move(ok).error());
  return std::forward<T>(record);
}

template <class T>
Result<void, ReadError> read_into_record(const Json& v, T& out) {
  auto r = T::read(v);
  if (!r) return Err(std::move(r).error());
  out = std::move(r).value();
  return {};
}

template <class F>
Result<void, ReadError> read_seq(const Json& v, std::string_view expected, F&& each) {
  if (!jsonio_detail::is_array(v)) return Err(invalid_type(v, expected));
  const std::size_t n = jsonio_detail::array_size(v);
  for (std::size_t i = 0; i < n; ++i) {
    Result<void, ReadError> r = each(jsonio_detail::array_at(v, i));
    if (!r) return r;
  }
  return {};
}

template <class U>
Result<void, ReadError> read_into(const Json& v, std::optional<U>& out) {
  if (jsonio_detail::is_null(v)) {
    out.reset();
    return {};
  }
  U u{};
  Result<void, ReadError> r = read_into(v, u);
  if (!r) return r;
  out = std::move(u);
  return {};
}

template <class U>
Result<void, ReadError> read_into(const Json& v, std::vector<U>& out) {
  std::vector<U> items;
  Result<void, ReadError> r = read_seq(v, "a sequence", [&](const Json& e) -> Result<void, ReadError> {
    U u{};
    Result<void, ReadError> one = read_into(e, u);
    if (!one) return one;
    items.push_back(std::move(u));
    return {};
  });
  if (!r) return r;
  out = std::move(items);
  return {};
}

}  // namespace mirel::policy
