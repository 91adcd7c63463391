/*
 * Renders a Filter as readable text. Filter::to_string visits node_ with a Printer, which writes
 * each node kind as Name(field, operands) into one string; the children of And and Or are rendered
 * by their own to_string and appended. value_text tags each JSON value with its type, quoted
 * escapes strings and field names, and float_text gives non-finite doubles fixed words.
 */
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "filter/filter.hpp"

namespace dazevizer {

namespace {

using json::Value;

// Indexed by the RangeOp's integer value in both op() and the Bound overload, so this order must
// follow the enum's declaration order.
constexpr std::string_view kOpNames[] = {"Gt", "Gte", "Lt", "Lte"};

void quoted(std::string_view s, std::string& out) {
  out.push_back('"');
  for (char ch : s) {
    // The unsigned cast keeps bytes from 0x80 up above 0x20, so multi-byte UTF-8 passes through
    // unchanged instead of being escaped as control bytes.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

// NaN and the infinities get fixed words here; only finite values reach json::append_float.
void float_text(double x, std::string& out) {
  if (std::isnan(x)) {
    out += "NaN";
  } else if (std::isinf(x)) {
    out += x < 0 ? "-inf" : "inf";
  } else {
    json::append_float(x, out);
  }
}

// Operands come from parsed filters, whose nesting the JSON reader bounds.
void value_text(const Value& v, std::string& out) {
  // Every type not listed, the number kinds among them, falls to default and prints as
  // Number(...).
  switch (v.type()) {
    case Value::value_t::null: out += "Null"; return;
    case Value::value_t::boolean: out += v.get<bool>() ? "Bool(true)" : "Bool(false)"; return;
    case Value::value_t::string:
      out += "String(";
      quoted(v.get_ref<const std::string&>(), out);
      out += ")";
      return;
    case Value::value_t::array: {
      out += "Array [";
      const char* sep = "";
      for (const auto& e : v.get_ref<const Value::array_t&>()) {
        // std::exchange yields "" the first time and ", " after, so separators fall only between
        // elements: [1, 2] prints as Array [Number(1), Number(2)].
        out += std::exchange(sep, ", ");
        value_text(e, out);
      }
      out += "]";
      return;
    }
    case Value::value_t::object: {
      out += "Object {";
      const char* sep = "";
      for (const auto& [key, e] : v.get_ref<const Value::object_t&>()) {
        out += std::exchange(sep, ", ");
        quoted(key, out);
        out += ": ";
        value_text(e, out);
      }
      out += "}";
      return;
    }
    default:
      out += "Number(";
      json::append_number(v, out);
      out += ")";
  }
}

// Holds a reference to the caller's string; each overload appends to it and returns nothing.
struct Printer {
  std::string& out;

  void field(const std::string& name) { quoted(name, out); }
  void values(const std::vector<json::OwnedValue>& list) {
    out += "[";
    const char* sep = "";
    for (const auto& v : list) {
      out += std::exchange(sep, ", ");
      value_text(*v, out);
    }
    out += "]";
  }
  void children(const std::vector<Filter>& list) {
    out += "([";
    const char* sep = "";
    for (const auto& f : list) {
      out += std::exchange(sep, ", ");
      out += f.to_string();
    }
    out += "])";
  }
  void op(RangeOp op) { out += kOpNames[static_cast<int>(op)]; }
  void open(std::string_view name, const std::string& f) {
    out += name;
    out += "(";
    field(f);
    out += ", ";
  }

  void operator()(const filter::Eq& f) { open("Eq", f.field); value_text(*f.value, out); out += ")"; }
  void operator()(const filter::Ne& f) { open("Ne", f.field); value_text(*f.value, out); out += ")"; }
  // One template covers every Bound, its operator taken from the type; its value is a double,
  // printed without the Number( ) tag that Range uses.
  template <RangeOp Op>
  void operator()(const filter::Bound<Op>& f) {
    open(kOpNames[static_cast<int>(Op)], f.field);
    float_text(f.value, out);
    out += ")";
  }
  void operator()(const filter::Range& f) {
    open("Range", f.field);
    op(f.op);
    out += ", ";
    // A Range value is a double or a string; the double goes through float_text, so a NaN bound
    // prints as Number(NaN).
    if (const double* x = std::get_if<double>(&f.value)) {
      out += "Number(";
      float_text(*x, out);
    } else {
      out += "String(";
      quoted(std::get<std::string>(f.value), out);
    }
    out += "))";
  }
  void operator()(const filter::TimeRange& f) {
    open("TimeRange", f.field);
    op(f.op);
    // The instant is printed as its raw nanosecond count, not as RFC 3339 text.
    out += fmt::format(", {})", f.nanos);
  }
  void operator()(const filter::In& f) { open("In", f.field); values(f.values); out += ")"; }
  void operator()(const filter::Nin& f) { open("Nin", f.field); values(f.values); out += ")"; }
  void operator()(const filter::All& f) { open("All", f.field); values(f.values); out += ")"; }
  void operator()(const filter::And& f) { out += "And"; children(f.children); }
  void operator()(const filter::Or& f) { out += "Or"; children(f.children); }
  void operator()(const filter::Exists& f) { open("Exists", f.field); out += f.exists ? "true)" : "false)"; }
  void operator()(const filter::Size& f) { open("Size", f.field); out += fmt::format("{})", f.count); }
  void operator()(const filter::TypeMatch& f) { open("TypeMatch", f.field); quoted(f.type_name, out); out += ")"; }
  void operator()(const filter::StartsWith& f) { open("StartsWith", f.field); quoted(f.prefix, out); out += ")"; }
  void operator()(const filter::Contains& f) { open("Contains", f.field); quoted(f.text, out); out += ")"; }
};

}  // namespace

std::string Filter::to_string() const {
  std::string out;
  std::visit(Printer{out}, node_);
  return out;
}

}  // namespace dazevizer
