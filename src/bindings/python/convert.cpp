#include "bindings/python/convert.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <type_traits>

#include <fmt/format.h>

#include "numeric.hpp"

namespace dazevizer::bindings {

namespace {

// ---- Python to JSON -------------------------------------------------------------------------------

// Raised where a value nests deeper than any reader of payloads would accept.
void set_too_deep() {
  PyErr_SetString(PyExc_ValueError,
                  fmt::format("JSON 嵌套过深 (JSON nesting too deep): more than {} levels", json::kMaxNestingDepth)
                      .c_str());
}

// Guards one level of container nesting: the interpreter's recursion limit and our depth limit.
class NestingLevel {
 public:
  explicit NestingLevel(std::size_t depth) {
    if (depth > json::kMaxNestingDepth) {
      set_too_deep();
      return;
    }
    entered_ = Py_EnterRecursiveCall(" while converting a JSON value") == 0;
  }
  NestingLevel(const NestingLevel&) = delete;
  NestingLevel& operator=(const NestingLevel&) = delete;
  ~NestingLevel() {
    if (entered_) Py_LeaveRecursiveCall();
  }
  bool ok() const noexcept { return entered_; }

 private:
  bool entered_ = false;
};

bool to_json_into(PyObject* obj, std::size_t depth, json::Value& out);

// An int as a signed 64-bit JSON integer; false (no error set) when it lies outside that range.
bool int_to_json(PyObject* integer, json::Value& out) {
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(integer, &overflow);
  if (overflow != 0 || (v == -1 && PyErr_Occurred())) {
    PyErr_Clear();
    return false;
  }
  out = static_cast<std::int64_t>(v);
  return true;
}

// The float step: finite values as floats, NaN and infinities as null; false when float() refuses.
bool float_to_json(PyObject* obj, json::Value& out) {
  const double v = PyFloat_AsDouble(obj);
  if (v == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  out = std::isfinite(v) ? json::Value(v) : json::Value(nullptr);
  return true;
}

bool str_to_json(PyObject* obj, json::Value& out) {
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &size);
  if (!utf8) {
    PyErr_Clear();  // lone surrogates: not representable, so null
    out = nullptr;
    return true;
  }
  out = std::string(utf8, static_cast<std::size_t>(size));
  return true;
}

bool dict_to_json(PyObject* dict, std::size_t depth, json::Value& out) {
  NestingLevel level(depth + 1);
  if (!level.ok()) return false;
  out = json::Value::object();
  Py_ssize_t pos = 0;
  PyObject* borrowed_key = nullptr;
  PyObject* borrowed_value = nullptr;
  while (PyDict_Next(dict, &pos, &borrowed_key, &borrowed_value)) {
    if (!PyUnicode_Check(borrowed_key)) continue;
    // Converting a value may run Python code that changes the dict: hold both for the step.
    PyRef key = PyRef::borrow(borrowed_key);
    PyRef value = PyRef::borrow(borrowed_value);
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(key.get(), &size);
    if (!utf8) {
      PyErr_Clear();  // a key with lone surrogates cannot name a JSON member: dropped like other keys
      continue;
    }
    json::Value child;
    json::DismantleOnExit drop_unfinished(child);
    if (!to_json_into(value.get(), depth + 1, child)) return false;
    // The member first: were the child moved into the assignment's operand before the member's
    // allocation failed, that operand would go with the library's allocating destructor.
    json::Value& member = out[std::string(utf8, static_cast<std::size_t>(size))];
    member = std::move(child);
  }
  return true;
}

bool list_to_json(PyObject* list, std::size_t depth, json::Value& out) {
  NestingLevel level(depth + 1);
  if (!level.ok()) return false;
  out = json::Value::array();
  // The length is read at every step: converting an element may run code that shrinks the list.
  for (Py_ssize_t i = 0; i < PyList_Size(list); ++i) {
    PyRef item = PyRef::borrow(PyList_GetItem(list, i));
    if (!item) return false;
    json::Value child;
    json::DismantleOnExit drop_unfinished(child);
    if (!to_json_into(item.get(), depth + 1, child)) return false;
    out.push_back(std::move(child));
  }
  return true;
}

// The exact built-in types first: they cannot be NumPy booleans, so taking them early keeps the
// order of the rules while skipping the type-name lookup for the common cases.
bool to_json_into(PyObject* obj, std::size_t depth, json::Value& out) {
  if (obj == Py_None) {
    out = nullptr;
    return true;
  }
  if (PyBool_Check(obj)) {
    out = obj == Py_True;
    return true;
  }
  if (PyUnicode_CheckExact(obj)) return str_to_json(obj, out);
  if (PyFloat_CheckExact(obj)) return float_to_json(obj, out);
  if (PyDict_CheckExact(obj)) return dict_to_json(obj, depth, out);
  if (PyList_CheckExact(obj)) return list_to_json(obj, depth, out);
  if (!PyLong_CheckExact(obj) && is_numpy_bool(obj)) {
    const int truth = PyObject_IsTrue(obj);
    if (truth < 0) return false;
    out = truth == 1;
    return true;
  }
  if (PyLong_Check(obj) && int_to_json(obj, out)) return true;
  if (!PyLong_Check(obj) && PyIndex_Check(obj)) {
    PyRef index = PyRef::steal(PyNumber_Index(obj));
    if (index && int_to_json(index.get(), out)) return true;
    PyErr_Clear();
  }
  if (float_to_json(obj, out)) return true;
  if (PyUnicode_Check(obj)) return str_to_json(obj, out);
  if (PyDict_Check(obj)) return dict_to_json(obj, depth, out);
  if (PyList_Check(obj)) return list_to_json(obj, depth, out);
  out = nullptr;
  return true;
}

// ---- JSON to Python -------------------------------------------------------------------------------

PyRef from_json_at(const json::Value& value, std::size_t depth);

PyRef array_from_json(const json::Value& array, std::size_t depth) {
  NestingLevel level(depth + 1);
  if (!level.ok()) return {};
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(array.size())));
  if (!list) return {};
  Py_ssize_t i = 0;
  for (const auto& element : array) {
    PyRef item = from_json_at(element, depth + 1);
    if (!item) return {};
    PyList_SetItem(list.get(), i++, item.release());
  }
  return list;
}

PyRef object_from_json(const json::Value& object, std::size_t depth) {
  NestingLevel level(depth + 1);
  if (!level.ok()) return {};
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return {};
  for (const auto& [key, element] : object.items()) {
    PyRef item = from_json_at(element, depth + 1);
    if (!item) return {};
    PyRef name = from_string(key);
    if (!name || PyDict_SetItem(dict.get(), name.get(), item.get()) < 0) return {};
  }
  return dict;
}

PyRef from_json_at(const json::Value& value, std::size_t depth) {
  using Type = json::Value::value_t;
  switch (value.type()) {
    case Type::null: return PyRef::borrow(Py_None);
    case Type::boolean: return PyRef::borrow(value.get<bool>() ? Py_True : Py_False);
    case Type::number_integer: return PyRef::steal(PyLong_FromLongLong(value.get<std::int64_t>()));
    case Type::number_unsigned: {
      const auto u = value.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return PyRef::steal(PyLong_FromLongLong(static_cast<long long>(u)));
      }
      return PyRef::steal(PyFloat_FromDouble(static_cast<double>(u)));
    }
    case Type::number_float: return PyRef::steal(PyFloat_FromDouble(value.get<double>()));
    case Type::string: return from_string(value.get_ref<const std::string&>());
    case Type::array: return array_from_json(value, depth);
    case Type::object: return object_from_json(value, depth);
    default: return PyRef::borrow(Py_None);  // binary and discarded values never hold payloads
  }
}

// ---- Vectors --------------------------------------------------------------------------------------

const char* type_name_of(PyObject* o, std::string& storage) {
  PyRef name = PyRef::steal(PyType_GetName(Py_TYPE(o)));
  const char* utf8 = name ? PyUnicode_AsUTF8AndSize(name.get(), nullptr) : nullptr;
  if (!utf8) {
    PyErr_Clear();
    return "object";
  }
  storage = utf8;
  return storage.c_str();
}

// TypeError naming the argument when there is one: "argument 'vector': <what>".
void set_type_error(const char* arg, const std::string& what) {
  const std::string text = arg ? fmt::format("argument '{}': {}", arg, what) : what;
  PyErr_SetString(PyExc_TypeError, text.c_str());
}

// float() of one element; a refusal becomes a TypeError naming the argument, an OverflowError
// (an int too large for a float) keeps the interpreter's text.
std::optional<double> real_or_type_error(PyObject* item, const char* arg) {
  const double v = PyFloat_AsDouble(item);
  if (v == -1.0 && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return std::nullopt;
    PyErr_Clear();
    std::string name;
    set_type_error(arg, fmt::format("must be real number, not {}", type_name_of(item, name)));
    return std::nullopt;
  }
  return v;
}

std::optional<std::uint64_t> element_as_u64(PyObject* item, const char* arg) {
  if (!PyIndex_Check(item)) {
    std::string name;
    set_type_error(arg, fmt::format("'{}' object cannot be interpreted as an integer", type_name_of(item, name)));
    return std::nullopt;
  }
  PyRef index = PyRef::steal(PyNumber_Index(item));
  if (!index) return std::nullopt;
  const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

template <class T>
std::optional<T> convert_element(PyObject* item, const char* arg) {
  if constexpr (std::is_same_v<T, std::uint64_t>) {
    return element_as_u64(item, arg);
  } else {
    const auto v = real_or_type_error(item, arg);
    if (!v) return std::nullopt;
    const auto narrowed = static_cast<float>(*v);  // IEEE: out-of-range magnitudes become infinities
    if constexpr (std::is_same_v<T, f16>) {
      return f16_from_f32(narrowed);
    } else {
      return narrowed;
    }
  }
}

// The element-wise rule: any sequence but str, its length first, then its elements by iteration.
// `start(length)` runs once before the first element, `take(element)` once per converted element.
template <class T, class Start, class Take>
bool convert_each_element(PyObject* obj, const char* arg, Start&& start, Take&& take) {
  if (PyUnicode_Check(obj) || !PySequence_Check(obj)) {
    std::string name;
    set_type_error(arg, fmt::format("'{}' object cannot be converted to a vector", type_name_of(obj, name)));
    return false;
  }
  const Py_ssize_t length = PySequence_Size(obj);
  if (length < 0) return false;
  PyRef iterator = PyRef::steal(PyObject_GetIter(obj));
  if (!iterator) return false;
  start(static_cast<std::size_t>(length));
  while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
    auto element = convert_element<T>(item.get(), arg);
    if (!element) return false;
    take(*element);
  }
  return !PyErr_Occurred();
}

template <class T>
std::optional<std::vector<T>> sequence_to_vector(PyObject* obj, const char* arg) {
  std::vector<T> out;
  const bool converted = convert_each_element<T>(
      obj, arg,
      [&](std::size_t length) {
        allocating(saturating_mul(length, sizeof(T)), [&] { out.reserve(length); });
      },
      [&](T element) { out.push_back(element); });
  if (!converted) return std::nullopt;
  return out;
}

enum class BufferElement { F32, F64, U64 };

// The one struct code of a buffer's elements when they are in native order: "@" (native sizes), "="
// and "<" (standard sizes, little-endian here) or no prefix.
std::optional<char> native_element_code(const char* format) {
  std::string_view f = format ? format : "B";
  if (!f.empty() && (f[0] == '@' || f[0] == '=' || f[0] == '<')) f.remove_prefix(1);
  if (f.size() != 1) return std::nullopt;
  return f[0];
}

// The element type of a buffer with this struct format and item size, when it is one the direct
// paths read.
std::optional<BufferElement> buffer_element(const char* format, Py_ssize_t itemsize) {
  const std::optional<char> code = native_element_code(format);
  if (code == 'f' && itemsize == 4) return BufferElement::F32;
  if (code == 'd' && itemsize == 8) return BufferElement::F64;
  if ((code == 'Q' || code == 'L') && itemsize == 8) return BufferElement::U64;
  return std::nullopt;
}

// Whether every element of a buffer with this struct format converts for element type T without
// fail, by whichever path: any number for a float database (the direct paths' types, half floats,
// integers of every width and booleans), and unsigned integers for a u64 one (negatives and floats are refused
// element by element there).
template <class T>
bool format_converts_without_fail(const char* format) {
  const std::optional<char> code = native_element_code(format);
  constexpr std::string_view kUnsigned = "BHILQ";
  constexpr std::string_view kNumbers = "?BHILQbhilqefd";
  return code && (std::is_same_v<T, std::uint64_t> ? kUnsigned : kNumbers).find(*code) != std::string_view::npos;
}

// A C-contiguous buffer whose elements one of the direct paths reads. Empty when `obj` offers none
// (or one of another element type, or not C-contiguous): the caller then takes the element-wise rule.
class VectorBuffer {
 public:
  explicit VectorBuffer(PyObject* obj) {
    if (PyUnicode_Check(obj) || !PyObject_CheckBuffer(obj)) return;
    if (PyObject_GetBuffer(obj, &view_, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) {
      PyErr_Clear();
      return;
    }
    held_ = true;
    element_ = buffer_element(view_.format, view_.itemsize);
  }
  VectorBuffer(const VectorBuffer&) = delete;
  VectorBuffer& operator=(const VectorBuffer&) = delete;
  ~VectorBuffer() {
    if (held_) PyBuffer_Release(&view_);
  }

  // The element type, when a direct path reads this buffer for element type T at `ndim` dimensions.
  template <class T>
  std::optional<BufferElement> readable_as(int ndim) const {
    if (!held_ || !element_ || view_.ndim != ndim || !format_converts_without_fail<T>(view_.format)) {
      return std::nullopt;
    }
    return element_;
  }
  Py_ssize_t extent(int axis) const { return view_.shape[axis]; }
  const void* data() const { return view_.buf; }

 private:
  Py_buffer view_{};
  bool held_ = false;
  std::optional<BufferElement> element_;
};

// The row count of a 2-D buffer, contiguous or not; nothing for any other object.
std::optional<Py_ssize_t> rows_of_2d_buffer(PyObject* obj) {
  if (PyUnicode_Check(obj) || !PyObject_CheckBuffer(obj)) return std::nullopt;
  Py_buffer view{};
  if (PyObject_GetBuffer(obj, &view, PyBUF_STRIDES) < 0) {
    PyErr_Clear();
    return std::nullopt;
  }
  std::optional<Py_ssize_t> rows;
  if (view.ndim == 2) rows = view.shape[0];
  PyBuffer_Release(&view);
  return rows;
}

// One element of a buffer read as the element-wise rule reads the matching NumPy scalar.
template <class Source>
float buffer_element_as_f32(Source v) {
  if constexpr (std::is_same_v<Source, std::uint64_t>) {
    return static_cast<float>(static_cast<double>(v));  // float(uint64) rounds to a double first
  } else {
    return static_cast<float>(v);
  }
}

template <class T, class Source>
void copy_elements(const Source* in, std::size_t count, T* out) {
  if constexpr (std::is_same_v<T, Source>) {
    std::memcpy(out, in, count * sizeof(T));
  } else if constexpr (std::is_same_v<T, f16>) {
    for (std::size_t i = 0; i < count; ++i) out[i] = f16_from_f32(buffer_element_as_f32(in[i]));
  } else {
    static_assert(std::is_same_v<T, float>);
    for (std::size_t i = 0; i < count; ++i) out[i] = buffer_element_as_f32(in[i]);
  }
}

template <class T>
void copy_buffer(BufferElement element, const void* data, std::size_t offset, std::size_t count, T* out) {
  switch (element) {
    case BufferElement::F32:
      if constexpr (!std::is_same_v<T, std::uint64_t>) {
        copy_elements(static_cast<const float*>(data) + offset, count, out);
      }
      return;
    case BufferElement::F64:
      if constexpr (!std::is_same_v<T, std::uint64_t>) {
        copy_elements(static_cast<const double*>(data) + offset, count, out);
      }
      return;
    case BufferElement::U64: copy_elements(static_cast<const std::uint64_t*>(data) + offset, count, out); return;
  }
}

}  // namespace

std::optional<json::OwnedValue> to_json(PyObject* obj) {
  try {
    json::Value out;
    json::DismantleOnExit drop_unfinished(out);
    if (!to_json_into(obj, 0, out)) return std::nullopt;
    return std::optional<json::OwnedValue>(std::move(out));
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return std::nullopt;
  }
}

PyRef from_json(const json::Value& value) { return from_json_at(value, 0); }

std::optional<double> to_real(PyObject* obj, const char* arg) { return real_or_type_error(obj, arg); }

std::optional<Filter> to_filter(PyObject* dict) {
  auto value = to_json(dict);
  if (!value) return std::nullopt;
  auto filter = Filter::from_json(**value);
  if (!filter) {
    PyErr_SetString(PyExc_ValueError, filter.error().c_str());
    return std::nullopt;
  }
  return std::move(*filter);
}

std::optional<storage::SyncMode> to_sync_mode(std::string_view text) {
  if (auto mode = storage::parse_sync_mode(text)) return mode;
  const std::string message =
      fmt::format("不支持的同步模式 (Unsupported sync_mode): '{}'。请使用 'full', 'normal' 或 'off'", text);
  PyErr_SetString(PyExc_ValueError, message.c_str());
  return std::nullopt;
}

template <class T>
std::optional<std::vector<T>> to_vector(PyObject* obj, const char* arg) {
  VectorBuffer buffer(obj);
  if (auto element = buffer.readable_as<T>(1)) {
    std::vector<T> out(static_cast<std::size_t>(buffer.extent(0)));
    copy_buffer(*element, buffer.data(), 0, out.size(), out.data());
    return out;
  }
  return sequence_to_vector<T>(obj, arg);
}

std::optional<Py_ssize_t> vector_batch_length(PyObject* obj, const char* arg) {
  if (PyList_Check(obj)) return PyList_Size(obj);
  if (auto rows = rows_of_2d_buffer(obj)) return rows;
  std::string name;
  set_type_error(arg, fmt::format("'{}' object cannot be converted to 'PyList'", type_name_of(obj, name)));
  return std::nullopt;
}

namespace {

// A vector argument checked as to_vector converts it, its length counted and its values dropped.
template <class T>
std::optional<std::size_t> converted_length(PyObject* obj) {
  VectorBuffer buffer(obj);
  if (buffer.readable_as<T>(1)) return static_cast<std::size_t>(buffer.extent(0));
  std::size_t length = 0;
  if (!convert_each_element<T>(obj, nullptr, [](std::size_t) {}, [&](T) { ++length; })) return std::nullopt;
  return length;
}

// Whether every row of an array with these sizes converts as its first does: the rows share their
// memory (a zero stride, as broadcasting makes) or hold no elements at all.
bool rows_alike(std::span<const Py_ssize_t> shape, bool zero_row_stride) {
  if (shape.empty() || shape[0] < 2) return false;
  return zero_row_stride || std::ranges::find(shape.subspan(1), 0) != shape.end();
}

// The row count of an array that offers no buffer (NumPy's datetimes) whose rows are alike by the sizes
// and strides its array interface gives (no strides: C order); 0 otherwise. No error set.
std::uint64_t alike_rows_by_interface(PyObject* obj) {
  if (PyList_Check(obj) || PyTuple_Check(obj)) return 0;
  PyRef interface = PyRef::steal(PyObject_GetAttrString(obj, "__array_interface__"));
  if (!interface || !PyDict_Check(interface.get())) {
    PyErr_Clear();
    return 0;
  }
  auto first_items = [&](const char* key) {
    std::vector<Py_ssize_t> items;
    PyObject* tuple = PyDict_GetItemString(interface.get(), key);  // borrowed
    if (!tuple || !PyTuple_Check(tuple)) return items;
    for (Py_ssize_t i = 0; i < PyTuple_Size(tuple); ++i) items.push_back(PyLong_AsSsize_t(PyTuple_GetItem(tuple, i)));
    return items;
  };
  const std::vector<Py_ssize_t> shape = first_items("shape");
  const std::vector<Py_ssize_t> strides = first_items("strides");
  if (PyErr_Occurred()) {
    PyErr_Clear();
    return 0;
  }
  return rows_alike(shape, !strides.empty() && strides[0] == 0) ? static_cast<std::uint64_t>(shape[0]) : 0;
}

// What a buffer's layout alone tells of a batch: its shape when no element can fail to convert, or
// its row count when its rows are alike.
struct BufferBatch {
  std::optional<BatchShape> shape;
  std::uint64_t alike_rows = 0;
};

template <class T>
BufferBatch buffer_batch(PyObject* obj) {
  if (PyUnicode_Check(obj)) return {};
  Py_buffer view{};
  if (!PyObject_CheckBuffer(obj) || PyObject_GetBuffer(obj, &view, PyBUF_STRIDES | PyBUF_FORMAT) < 0) {
    PyErr_Clear();
    return {std::nullopt, alike_rows_by_interface(obj)};
  }
  BufferBatch batch;
  const std::span<const Py_ssize_t> shape(view.shape, static_cast<std::size_t>(view.ndim));
  if (view.ndim == 2 && format_converts_without_fail<T>(view.format)) {
    batch.shape = BatchShape{static_cast<std::uint64_t>(view.shape[0]), static_cast<std::uint64_t>(view.shape[1])};
  } else if (rows_alike(shape, view.ndim > 0 && view.strides[0] == 0)) {
    batch.alike_rows = static_cast<std::uint64_t>(view.shape[0]);
  }
  PyBuffer_Release(&view);
  return batch;
}

// The memory a batch of `rows` converted rows of `row_length` elements takes, saturated.
template <class T>
std::uint64_t batch_bytes(std::uint64_t rows, std::uint64_t row_length) {
  return saturating_mul(rows, saturating_add(sizeof(std::vector<T>), saturating_mul(row_length, sizeof(T))));
}

// Rows converted one by one. With `row_length`, the rows after the first of another length are
// converted only to find a conversion error, and dropped; the memory asked is then known, and an
// allocation that fails names it.
template <class T>
std::optional<std::vector<std::vector<T>>> convert_rows(PyObject* obj, std::optional<std::size_t> row_length) {
  VectorBuffer buffer(obj);
  if (auto element = buffer.readable_as<T>(2)) {
    const auto columns = static_cast<std::size_t>(buffer.extent(1));
    auto rows = static_cast<std::size_t>(buffer.extent(0));
    if (row_length && columns != *row_length) rows = std::min<std::size_t>(rows, 1);
    return allocating(batch_bytes<T>(rows, columns), [&] {
      std::vector<std::vector<T>> out(rows);
      for (std::size_t r = 0; r < rows; ++r) {
        out[r].resize(columns);
        copy_buffer(*element, buffer.data(), r * columns, columns, out[r].data());
      }
      return std::optional(std::move(out));
    });
  }
  // A list, or a 2-D buffer no direct path reads (floats for a u64 database): row by row, so the
  // element-wise rule raises exactly its own error. The length is read first, as for one vector, but
  // reserves nothing: rows that turn out short or unconvertible must not cost a slot each.
  const Py_ssize_t length = PyObject_Size(obj);
  if (length < 0) return std::nullopt;
  PyRef iterator = PyRef::steal(PyObject_GetIter(obj));
  if (!iterator) return std::nullopt;
  auto convert = [&]() -> std::optional<std::vector<std::vector<T>>> {
    std::vector<std::vector<T>> out;
    bool misfit_kept = false;
    while (PyRef row = PyRef::steal(PyIter_Next(iterator.get()))) {
      if (misfit_kept) {
        if (!converted_length<T>(row.get())) return std::nullopt;
        continue;
      }
      auto vector = to_vector<T>(row.get(), nullptr);
      if (!vector) return std::nullopt;
      misfit_kept = row_length && vector->size() != *row_length;
      out.push_back(std::move(*vector));
    }
    if (PyErr_Occurred()) return std::nullopt;
    return out;
  };
  if (!row_length) return convert();
  return allocating(batch_bytes<T>(static_cast<std::uint64_t>(length), *row_length), convert);
}

}  // namespace

template <class T>
std::optional<std::vector<std::vector<T>>> to_vectors(PyObject* obj) {
  return convert_rows<T>(obj, std::nullopt);
}

template <class T>
std::optional<std::vector<std::vector<T>>> to_query_vectors(PyObject* obj, std::size_t row_length) {
  return convert_rows<T>(obj, row_length);
}

template <class T>
std::optional<BatchShape> batch_shape_before_conversion(PyObject* obj) {
  const BufferBatch batch = buffer_batch<T>(obj);
  if (batch.shape || batch.alike_rows == 0) return batch.shape;
  PyRef iterator = PyRef::steal(PyObject_GetIter(obj));
  if (!iterator) return std::nullopt;
  PyRef first = PyRef::steal(PyIter_Next(iterator.get()));
  if (!first) return std::nullopt;
  const auto length = converted_length<T>(first.get());
  if (!length) return std::nullopt;
  return BatchShape{batch.alike_rows, *length};
}

template <class T>
PyRef from_vector(std::span<const T> vector) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(vector.size())));
  if (!list) return {};
  for (std::size_t i = 0; i < vector.size(); ++i) {
    PyObject* item = nullptr;
    if constexpr (std::is_same_v<T, std::uint64_t>) {
      item = PyLong_FromUnsignedLongLong(vector[i]);
    } else if constexpr (std::is_same_v<T, f16>) {
      item = PyFloat_FromDouble(f16_to_f32(vector[i]));
    } else {
      item = PyFloat_FromDouble(vector[i]);
    }
    if (!item) return {};
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

#define DAZEVIZER_INSTANTIATE_CONVERT(T)                                                          \
  template std::optional<std::vector<T>> to_vector<T>(PyObject*, const char*);                    \
  template std::optional<std::vector<std::vector<T>>> to_vectors<T>(PyObject*);                   \
  template std::optional<std::vector<std::vector<T>>> to_query_vectors<T>(PyObject*, std::size_t); \
  template std::optional<BatchShape> batch_shape_before_conversion<T>(PyObject*);                 \
  template PyRef from_vector<T>(std::span<const T>);
DAZEVIZER_INSTANTIATE_CONVERT(float)
DAZEVIZER_INSTANTIATE_CONVERT(f16)
DAZEVIZER_INSTANTIATE_CONVERT(std::uint64_t)
#undef DAZEVIZER_INSTANTIATE_CONVERT

}  // namespace dazevizer::bindings
