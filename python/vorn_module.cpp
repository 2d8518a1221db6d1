// The Python module `vorn`: a database, its tables, rows in and columns out as NumPy arrays.
//
// The module keeps no state of its own beyond the handles: a Database owns the engine's DB,
// and every Table holds the Database it came from, so a table outlives nothing it needs.
// Engine calls that read or write pages run without the GIL; values are converted to and
// from Python objects before and after, with the GIL held.
#include <pybind11/eval.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vorn/check.h"
#include "vorn/db.h"

namespace py = pybind11;

namespace {

// ---- Errors: one exception class per kind of engine error ----

struct ErrorClasses {
  // These stay empty objects until the module's init code fills them. base is the Python parent of
  // all the others, so catching vorn.Error catches every kind.
  py::object base, notFound, alreadyExists, invalidArgument, corrupt, io, locked, closed, tooLarge, readOnly;
};

ErrorClasses& errorClasses() {
  // The object is deliberately not freed: a static held by value would drop its Python references
  // during process exit, when the interpreter may already be gone.
  static ErrorClasses* classes = new ErrorClasses();  // lives as long as the interpreter
  return *classes;
}

// Returns a reference to the stored class without touching its reference count. A kind with no
// case of its own falls back to the base class, so a new engine kind still raises vorn.Error.
const py::object& classOf(const vorn::Error& err) {
  const ErrorClasses& c = errorClasses();
  switch (err.Kind()) {
    case vorn::ErrorKind::NotFound: return c.notFound;
    case vorn::ErrorKind::AlreadyExists: return c.alreadyExists;
    case vorn::ErrorKind::InvalidArgument: return c.invalidArgument;
    case vorn::ErrorKind::Corrupt: return c.corrupt;
    case vorn::ErrorKind::IO: return c.io;
    case vorn::ErrorKind::Locked: return c.locked;
    case vorn::ErrorKind::Closed: return c.closed;
    case vorn::ErrorKind::TooLarge: return c.tooLarge;
    case vorn::ErrorKind::ReadOnly: return c.readOnly;
    default: return c.base;
  }
}

// Raises cls with the message whole: names in it may hold zero bytes (a C string would end
// there), and a byte that is not UTF-8 shows as an escape rather than failing the raise.
[[noreturn]] void raiseWith(const py::object& cls, const std::string& message) {
  PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "backslashreplace");
  if (text == nullptr) throw py::error_already_set();
  PyErr_SetObject(cls.ptr(), text);
  Py_DECREF(text);
  throw py::error_already_set();
}

// Raises the Python exception of err's kind, carrying the engine's message. Holds the GIL.
void raiseIf(const vorn::Error& err) {
  if (err) raiseWith(classOf(err), err.Message());
}

[[noreturn]] void raiseInvalid(const std::string& message) { raiseWith(errorClasses().invalidArgument, message); }

// ---- Field types ----

struct TypeName {
  const char* name;
  vorn::FieldType code;
};
// One table serves both directions, typeCode and typeName, so a name accepted by create_table is
// also the name that Table.fields reports.
constexpr TypeName kTypeNames[] = {
    {"int8", vorn::FieldType_1byte},       {"int16", vorn::FieldType_2byte},
    {"int32", vorn::FieldType_4byte},      {"int64", vorn::FieldType_8byte},
    {"bytes16", vorn::FieldType_16byte},   {"bytes32", vorn::FieldType_32byte},
    {"bytes64", vorn::FieldType_64byte},   {"bytes128", vorn::FieldType_128byte},
    {"bytes256", vorn::FieldType_256byte}, {"dynamic", vorn::FieldType_Dynamicbyte},
};

// The match is exact and case-sensitive. A name that is not in the table raises InvalidArgument,
// so the result is always a registered code.
vorn::FieldType typeCode(const std::string& name) {
  for (const TypeName& t : kTypeNames)
    if (name == t.name) return t.code;
  raiseInvalid("unknown field type '" + name + "' (int8, int16, int32, int64, bytes16 .. bytes256, dynamic)");
}

std::string typeName(vorn::FieldType code) {
  // The mask drops the hidden-field bit: code 0x84 is compared as 4 and gives "int64".
  for (const TypeName& t : kTypeNames)
    if ((code & 0x7f) == t.code) return t.name;
  return "unknown";
}

// Width in bytes of a byte field's slot (0 for the integer types).
size_t byteWidth(vorn::FieldType code) {
  switch (code & 0x7f) {
    case vorn::FieldType_16byte: return 16;
    case vorn::FieldType_32byte: return 32;
    case vorn::FieldType_64byte: return 64;
    case vorn::FieldType_128byte: return 128;
    case vorn::FieldType_256byte: return 256;
    case vorn::FieldType_Dynamicbyte: return 12;
    default: return 0;
  }
}

// The NumPy dtype a field's column comes back as: the exact integer type the engine
// carries, or fixed-width bytes.
[[maybe_unused]] py::dtype dtypeOf(vorn::FieldType code) {
  switch (code & 0x7f) {
    case vorn::FieldType_1byte: return py::dtype::of<uint8_t>();
    case vorn::FieldType_2byte: return py::dtype::of<int16_t>();
    case vorn::FieldType_4byte: return py::dtype::of<int32_t>();
    case vorn::FieldType_8byte: return py::dtype::of<uint64_t>();
    // NumPy's "S" dtype needs its width in the name, so a bytes32 column becomes "S32". The width
    // has to equal the one Column::push writes per value.
    default: return py::dtype("S" + std::to_string(byteWidth(code)));
  }
}

// Legacy string indexes get a name of their own, which kindCode does not accept: such an index can
// be listed from Python but not created from it.
const char* kindName(vorn::IndexType t) {
  switch (t) {
    case vorn::IndexTypeTime: return "time";
    case vorn::IndexTypePrimary: return "primary";
    case vorn::IndexTypeStr: return "btree_legacy";
    case vorn::IndexTypeCompose: return "composite";
    case vorn::IndexTypeBTree: return "btree";
    default: return "unknown";
  }
}

// Takes the four kinds that can be created from Python. "btree" maps to IndexTypeBTree, not to the
// older IndexTypeStr.
vorn::IndexType kindCode(const std::string& name) {
  if (name == "time") return vorn::IndexTypeTime;
  if (name == "primary") return vorn::IndexTypePrimary;
  if (name == "btree") return vorn::IndexTypeBTree;
  if (name == "composite") return vorn::IndexTypeCompose;
  raiseInvalid("unknown index kind '" + name + "' (time, primary, btree, composite)");
}

[[noreturn]] void raiseTooLong(const std::string& field, vorn::FieldType code) {
  raiseInvalid("a value of field '" + field + "' is longer than its " + std::to_string(byteWidth(code)) + " bytes");
}

// A NumPy scalar or 0-d array as the Python value it holds (int, bool, bytes, str, float),
// which the conversions below know; any other object as it is. A 0-d array has no bytes or
// str type of its own, and a NumPy bool's __index__ is going away.
py::object plainValue(const py::handle& obj) {
  if (PyLong_Check(obj.ptr()) || PyBytes_Check(obj.ptr()) || PyUnicode_Check(obj.ptr()))
    return py::reinterpret_borrow<py::object>(obj);
  const bool zeroDim = py::isinstance<py::array>(obj) && py::reinterpret_borrow<py::array>(obj).ndim() == 0;
  if (zeroDim || py::isinstance(obj, py::module_::import("numpy").attr("generic"))) return obj.attr("item")();
  return py::reinterpret_borrow<py::object>(obj);
}

// A Python value (int, bytes, str) as the engine value a field of this type carries.
vorn::Value toValue(const py::handle& value, vorn::FieldType code, const std::string& field) {
  const py::object obj = plainValue(value);
  switch (code & 0x7f) {
    case vorn::FieldType_1byte:
    case vorn::FieldType_2byte:
    case vorn::FieldType_4byte:
    case vorn::FieldType_8byte: {
      // Anything with __index__: Python ints and NumPy integer scalars.
      PyObject* index = PyNumber_Index(obj.ptr());
      if (index == nullptr) {
        // A TypeError says the value is no integer; anything else (raised by an __index__)
        // is the caller's own error and goes up as it is.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        raiseInvalid("field '" + field + "' takes an integer");
      }
      py::object i = py::reinterpret_steal<py::object>(index);
      if ((code & 0x7f) == vorn::FieldType_8byte) {
        unsigned long long u = PyLong_AsUnsignedLongLong(i.ptr());
        if (PyErr_Occurred()) {
          PyErr_Clear();
          raiseInvalid("field '" + field + "' holds unsigned 64-bit integers");
        }
        return vorn::Value(static_cast<uint64_t>(u));
      }
      // Range checks against the field's type are the engine's: pass the value as the
      // widest of the smaller kinds, or one the engine refuses as out of range.
      int overflow = 0;
      long long v = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
      if (overflow != 0 || v < INT32_MIN || v > INT32_MAX) return vorn::Value(uint64_t{1} << 63);
      return vorn::Value(static_cast<int32_t>(v));
    }
    default: {
      std::string s;
      if (py::isinstance<py::bytes>(obj)) {
        s = obj.cast<std::string>();
      } else if (py::isinstance<py::str>(obj)) {
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(obj.ptr(), &size);
        if (utf8 == nullptr) {  // a lone surrogate has no UTF-8
          PyErr_Clear();
          raiseInvalid("field '" + field + "' takes a str that has a UTF-8 encoding");
        }
        s.assign(utf8, static_cast<size_t>(size));
      } else {
        raiseInvalid("field '" + field + "' takes bytes or str");
      }
      // The engine would cut a longer value to the field's width; trailing zero bytes are
      // padding and may go.
      size_t len = s.size();
      while (len > 0 && s[len - 1] == '\0') len--;
      if (len > byteWidth(code)) raiseTooLong(field, code);
      return vorn::Value(std::vector<uint8_t>(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(len)));
    }
  }
}

// Visits the held alternative: byte strings become Python bytes and the four integer kinds become
// Python ints. Used for single rows; scans go through Column instead.
py::object fromValue(const vorn::Value& v) {
  return std::visit(
      [](const auto& x) -> py::object {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
          // A stored "Bob" with 29 zeros after it comes back as b"Bob". Zeros inside the value are
          // kept, and a value of zeros alone gives b"". Zeros that ended the original value go as
          // well, since they look the same as padding.
          size_t n = x.size();
          while (n > 0 && x[n - 1] == 0) n--;  // zero padding is not part of the value
          return py::bytes(reinterpret_cast<const char*>(x.data()), n);
        } else {
          return py::int_(x);
        }
      },
      v);
}


// The Columns class (a dict of NumPy arrays with to_pandas), defined when the module loads.
py::object& columnsClass() {
  // It is empty until the module's init code stores the class, so that must happen before a scan
  // or an aggregate is run.
  static py::object* cls = new py::object();  // lives as long as the interpreter
  return *cls;
}

// ---- Columns: a scan's rows gathered into one buffer per field ----

// A finished column's bytes handed to NumPy without a copy: the array keeps the vector.
py::array arrayOf(std::vector<uint8_t>&& bytes, const py::dtype& dt, size_t n) {
  // The vector moves to the heap so that its buffer keeps a fixed address for as long as NumPy
  // points into it. Moving a vector does not copy its elements.
  auto* owned = new std::vector<uint8_t>(std::move(bytes));
  // The capsule becomes the array's base object. Its destructor deletes the vector once the last
  // array or view using the buffer is gone.
  py::capsule keep(owned, [](void* p) { delete static_cast<std::vector<uint8_t>*>(p); });
  // The empty strides let pybind11 work them out as contiguous from the dtype and the length, so
  // the buffer must hold n items of exactly the dtype's size.
  return py::array(dt, {static_cast<py::ssize_t>(n)}, {}, owned->data(), keep);
}

// One column being filled: each row's slot, decoded from the row encoding (big-endian
// integers) into the dtype's native form, or copied as fixed-width bytes.
struct Column {
  // columnsOf fills this struct with a braced list, so the order of these four members matters.
  std::string name;
  vorn::FieldType type = 0;
  size_t width = 0;  // bytes per value in the array
  std::vector<uint8_t> data;

  void push(vorn::ByteView slot) {
    const size_t at = data.size();
    // The new bytes are zeroed by resize, so a byte slot shorter than width ends up zero-padded
    // without further work. The out pointer is taken after this line because resize may move the
    // buffer.
    data.resize(at + width);
    uint8_t* out = data.data() + at;
    switch (type & 0x7f) {
      case vorn::FieldType_1byte: out[0] = slot.size() > 0 ? slot[0] : 0; return;
      case vorn::FieldType_2byte: storeInt<int16_t, uint16_t>(slot, out); return;
      case vorn::FieldType_4byte: storeInt<int32_t, uint32_t>(slot, out); return;
      case vorn::FieldType_8byte: storeInt<uint64_t, uint64_t>(slot, out); return;
      // The smaller of the two sizes is copied, so a slot longer than the column's width is cut
      // and cannot write past the value's place.
      default: std::memcpy(out, slot.data(), std::min(slot.size(), width)); return;
    }
  }

 private:
  template <typename T, typename U>
  static void storeInt(vorn::ByteView slot, uint8_t* out) {
    U bits = 0;
    // For an int16 slot of 0xFF 0xFE, bits goes from 0 to 0xFF to 0xFFFE, which as int16_t is -2.
    // Shifting is done in the unsigned type U to keep the sign out of it. A short slot stops the
    // loop early, so the one byte 5 reads as 5, and an empty slot as 0.
    for (size_t i = 0; i < sizeof(U) && i < slot.size(); i++) bits = static_cast<U>((bits << 8) | slot[i]);
    T v = static_cast<T>(bits);
    // The byte vector is written through memcpy, which needs no alignment and stores the value in
    // the machine's own byte order, as the dtype expects.
    std::memcpy(out, &v, sizeof(T));
  }
};

// The size of one value in a column's array. It must agree with both dtypeOf and the number of
// bytes Column::push stores, or the finished array would read values at the wrong offsets.
size_t itemWidth(vorn::FieldType code) {
  switch (code & 0x7f) {
    case vorn::FieldType_1byte: return 1;
    case vorn::FieldType_2byte: return 2;
    case vorn::FieldType_4byte: return 4;
    case vorn::FieldType_8byte: return 8;
    default: return byteWidth(code);
  }
}

// Runs scan without the GIL and returns its rows as columns, one per visible field in
// field order, plus "_id" when asked. A scan that ends early raises its error.
py::object columnsOf(vorn::Table& t, vorn::RowScan scan, bool withIDs) {
  // A name two fields share is the first one's (an insert writes that one; RowView::Find
  // finds it): a later one would read the first's slot as its own type.
  std::vector<Column> cols;
  for (const vorn::FieldInfo& f : t.Fields()) {
    const bool taken = std::any_of(cols.begin(), cols.end(), [&f](const Column& c) { return c.name == f.FieldName; });
    if ((f.FieldType & 0x80) == 0 && !taken) cols.push_back({f.FieldName, f.FieldType, itemWidth(f.FieldType), {}});
  }
  std::vector<uint8_t> ids;
  size_t n = 0;
  vorn::Error err;
  {
    py::gil_scoped_release nogil;
    // Where each of a row's fields goes, worked out again whenever the rows' layout (a
    // row written under another schema version) changes.
    std::vector<int> slotOf;
    const std::string* layoutMark = nullptr;
    size_t layoutFields = 0;
    for (const vorn::RowView& row : scan) {
      const size_t fc = row.FieldCount();
      if (fc == 0 || &row.Name(0) != layoutMark || fc != layoutFields) {
        slotOf.assign(cols.size(), -1);
        for (size_t c = 0; c < cols.size(); c++) slotOf[c] = row.Find(cols[c].name);
        layoutMark = fc == 0 ? nullptr : &row.Name(0);
        layoutFields = fc;
      }
      for (size_t c = 0; c < cols.size(); c++) {
        static const uint8_t zeros[256] = {};
        cols[c].push(slotOf[c] >= 0 ? row.Raw(static_cast<size_t>(slotOf[c])) : vorn::ByteView(zeros, cols[c].width));
      }
      if (withIDs) {
        const uint64_t id = row.ID();
        const size_t at = ids.size();
        ids.resize(at + 8);
        std::memcpy(ids.data() + at, &id, 8);
      }
      n++;
    }
    err = scan.Err();
  }
  raiseIf(err);
  py::object out = columnsClass()();
  if (withIDs) out[py::str("_id")] = arrayOf(std::move(ids), py::dtype::of<uint64_t>(), n);
  for (Column& c : cols) out[py::str(c.name)] = arrayOf(std::move(c.data), dtypeOf(c.type), n);
  return out;
}

// ---- Handles ----


struct Database {
  std::unique_ptr<vorn::DB> db;
  std::string path;
  // Set (with the GIL held) as close begins: the engine's close leaves the database closed
  // whatever it returns, and its table lookups then only find nothing.
  bool closed = false;
};

void raiseIfClosed(const Database& d) {
  if (d.closed) raiseIf(vorn::ErrClosed);
}

vorn::Error closeDatabase(Database& d) {
  d.closed = true;
  py::gil_scoped_release nogil;
  return d.db->Close();
}
using DatabasePtr = std::shared_ptr<Database>;

struct PyTable {
  DatabasePtr owner;
  // A borrowed pointer, not deleted here. It comes from the DB that owner keeps alive.
  vorn::Table* table;
};

// A transaction holds its database, so the engine's DB outlives it (members are destroyed
// in reverse order: the transaction first).
struct PyTransaction {
  DatabasePtr owner;
  std::unique_ptr<vorn::Transaction> tx;
  bool ended = false;  // by a commit or rollback of its own (not by the database's close)
};

// Marks the group ended with the GIL held, so that a second thread's commit or rollback of
// the same object is refused here instead of reaching the engine's Transaction meanwhile.
vorn::Error endTransaction(PyTransaction& t, bool commit) {
  if (t.ended) return vorn::ErrTransactionDone;
  t.ended = true;
  py::gil_scoped_release nogil;
  return commit ? t.tx->Commit() : t.tx->Rollback();
}

// The result refers into the caller's vector, which must outlive it, so do not pass a temporary.
// create_index also depends on this to work out the field id from the element's address. A hidden
// field is treated as if it did not exist.
const vorn::FieldInfo& fieldNamed(const std::vector<vorn::FieldInfo>& fields, const std::string& name) {
  for (const vorn::FieldInfo& f : fields)
    if (f.FieldName == name && (f.FieldType & 0x80) == 0) return f;
  raiseInvalid("no field named '" + name + "'");
}

// Returns a copy, since the list it searches lasts only for this loop. The name is checked here,
// so an unknown one raises InvalidArgument before the engine call.
vorn::IndexInfo indexNamed(vorn::Table& t, const std::string& name) {
  for (vorn::IndexInfo& i : t.Indexes())
    if (i.Name == name) return i;
  raiseInvalid("no index named '" + name + "'");
}

// The index a call names, or the table's first time index (then its first primary one)
// when it names none.
vorn::IndexInfo indexOrDefault(vorn::Table& t, const std::optional<std::string>& name) {
  if (name) return indexNamed(t, *name);
  std::vector<vorn::IndexInfo> all = t.Indexes();
  // The kinds are the outer loop, so a time index wins even when a primary index was defined
  // before it. With a primary "pk" first and a time index "t" second, the result is "t".
  for (vorn::IndexType kind : {vorn::IndexTypeTime, vorn::IndexTypePrimary})
    for (vorn::IndexInfo& i : all)
      if (i.Type == kind) return i;
  raiseInvalid("the table has no time or primary index; name an index");
}

vorn::Bytes encodeKey(vorn::Table& t, const vorn::IndexInfo& idx, const py::handle& key) {
  std::vector<vorn::FieldInfo> fields = t.Fields();
  // The field id is checked before it is used to index the vector below.
  if (idx.Fields.empty() || idx.Fields[0] >= fields.size()) raiseInvalid("index '" + idx.Name + "' has no key field");
  // Only the index's first field is encoded, so a key for an index over several fields is given as
  // a single value of the first one.
  const vorn::FieldInfo& f = fields[idx.Fields[0]];
  // EncodeKey takes registered codes only and gives an empty key for others, so the hidden bit is
  // masked off first.
  auto [bytes, err] = vorn::EncodeKey(f.FieldType & 0x7f, toValue(key, f.FieldType, f.FieldName));
  raiseIf(err);
  return bytes;
}

std::vector<vorn::FieldValue> rowOf(const std::vector<vorn::FieldInfo>& fields, const py::dict& row) {
  std::vector<vorn::FieldValue> values;
  values.reserve(row.size());
  for (auto [k, v] : row) {
    // Keys pass through str(), so a key that is not a string is matched by its text form. Fields
    // that the dict leaves out are not added here.
    std::string name = py::str(k);
    const vorn::FieldInfo& f = fieldNamed(fields, name);
    values.push_back({name, toValue(v, f.FieldType, name)});
  }
  return values;
}

py::dict dictOf(const std::vector<vorn::FieldValue>& values) {
  py::dict out;
  for (const vorn::FieldValue& v : values) {
    py::str name(v.FieldName);
    if (!out.contains(name)) out[name] = fromValue(v.Value);  // a shared name is the first field's
  }
  return out;
}

// The columns of a many-row insert (a dict of equal-length sequences, or a NumPy structured
// array whose field names are the table's), each made a contiguous NumPy array: integers as
// int64 (uint64 for an int64 field), byte fields as fixed-width bytes (str as UTF-8).
struct InColumn {
  std::string name;
  vorn::FieldType type = 0;
  // asarray may have made a temporary copy, and data points into it. Without this reference the
  // pointer would dangle once columnsIn returns.
  py::array arr;  // keeps the buffer alive
  const uint8_t* data = nullptr;
  size_t itemsize = 0;
};

std::pair<std::vector<InColumn>, size_t> columnsIn(const std::vector<vorn::FieldInfo>& fields, const py::object& data) {
  py::module_ np = py::module_::import("numpy");
  std::vector<std::pair<std::string, py::object>> raw;
  if (py::isinstance<py::array>(data)) {
    py::object names = data.attr("dtype").attr("names");
    if (names.is_none()) raiseInvalid("a NumPy array given to insert must be a structured array");
    for (py::handle n : names) raw.emplace_back(py::str(n), data[n]);
  } else if (py::isinstance<py::dict>(data)) {
    for (auto [k, v] : data.cast<py::dict>()) raw.emplace_back(py::str(k), py::reinterpret_borrow<py::object>(v));
  } else {
    raiseInvalid("insert takes a dict (one row, or columns of equal length) or a structured array");
  }
  std::vector<InColumn> cols;
  size_t n = 0;
  for (size_t c = 0; c < raw.size(); c++) {
    auto& [name, obj] = raw[c];
    const vorn::FieldInfo& f = fieldNamed(fields, name);
    py::array a = np.attr("asarray")(obj);
    if (a.ndim() != 1) raiseInvalid("column '" + name + "' must be one-dimensional");
    const size_t len = static_cast<size_t>(a.shape(0));
    if (c == 0) n = len;
    if (len != n) raiseInvalid("column '" + name + "' has " + std::to_string(len) + " values, not " + std::to_string(n));
    const std::string kind = py::str(a.dtype().attr("kind"));
    if (itemWidth(f.FieldType) != 0 && byteWidth(f.FieldType) == 0) {  // an integer field
      if (len > 0 && kind != "i" && kind != "u" && kind != "b") raiseInvalid("field '" + name + "' takes integers");
      if ((f.FieldType & 0x7f) == vorn::FieldType_8byte) {
        if (kind == "i" && len > 0 && np.attr("any")(a.attr("__lt__")(0)).cast<bool>())
          raiseInvalid("field '" + name + "' holds unsigned 64-bit integers");
        a = np.attr("ascontiguousarray")(a, "uint64");
      } else {
        if (kind == "u" && len > 0 && a.attr("max")().cast<uint64_t>() > uint64_t(INT64_MAX))
          raiseInvalid("a value of field '" + name + "' is out of range");
        a = np.attr("ascontiguousarray")(a, "int64");
        // The engine's range of the type, checked before any row goes in (see insert).
        int64_t lo = INT32_MIN, hi = INT32_MAX;
        if ((f.FieldType & 0x7f) == vorn::FieldType_1byte) {
          lo = 0;
          hi = UINT8_MAX;
        } else if ((f.FieldType & 0x7f) == vorn::FieldType_2byte) {
          lo = INT16_MIN;
          hi = INT16_MAX;
        }
        const auto* v = static_cast<const int64_t*>(a.data());
        if (std::any_of(v, v + len, [&](int64_t x) { return x < lo || x > hi; }))
          raiseInvalid("a value of field '" + name + "' is out of range");
      }
    } else {
      if (kind == "U") {
        try {
          a = np.attr("char").attr("encode")(a, "utf-8");
        } catch (py::error_already_set& e) {
          if (!e.matches(PyExc_UnicodeEncodeError)) throw;
          raiseInvalid("a value of field '" + name + "' is a str without a UTF-8 encoding");
        }
      }
      if (kind != "U" && len > 0 && kind != "S") raiseInvalid("field '" + name + "' takes bytes or str");
      a = np.attr("ascontiguousarray")(a);
      // Wider items than the field: every byte past its width must be padding.
      const size_t item = static_cast<size_t>(a.itemsize()), width = byteWidth(f.FieldType);
      if (item > width) {
        const uint8_t* p = static_cast<const uint8_t*>(a.data());
        for (size_t i = 0; i < len; i++)
          if (std::any_of(p + i * item + width, p + (i + 1) * item, [](uint8_t b) { return b != 0; }))
            raiseTooLong(name, f.FieldType);
      }
    }
    cols.push_back({name, f.FieldType, a, static_cast<const uint8_t*>(a.data()), static_cast<size_t>(a.itemsize())});
  }
  return {std::move(cols), n};
}

// Row i of the columns as the engine's values. Holds no Python reference: runs without the GIL.
void valuesAt(const std::vector<InColumn>& cols, size_t i, std::vector<vorn::Value>& out) {
  for (size_t c = 0; c < cols.size(); c++) {
    const InColumn& col = cols[c];
    const uint8_t* p = col.data + i * col.itemsize;
    if (byteWidth(col.type) != 0) {
      // NumPy pads shorter strings with zeros up to the item size. In an S4 column "ab" is stored
      // as a b 0 0 and passed on with length 2.
      size_t len = col.itemsize;
      while (len > 0 && p[len - 1] == 0) len--;
      out[c] = std::vector<uint8_t>(p, p + len);
    } else if ((col.type & 0x7f) == vorn::FieldType_8byte) {
      uint64_t v;
      // memcpy is used because a NumPy buffer need not be aligned for uint64_t.
      std::memcpy(&v, p, 8);
      out[c] = v;
    } else {
      int64_t v;
      std::memcpy(&v, p, 8);
      // The engine checks the range of the field's type; a value past int32 is refused by it.
      out[c] = (v < INT32_MIN || v > INT32_MAX) ? vorn::Value(uint64_t{1} << 63) : vorn::Value(static_cast<int32_t>(v));
    }
  }
}

// True when data is one row: a dict whose values are scalars (Python's, NumPy's scalars
// such as an element taken out of an array, or 0-d arrays).
bool isOneRow(const py::object& data) {
  if (!py::isinstance<py::dict>(data)) return false;
  py::object generic;
  for (auto [k, v] : data.cast<py::dict>()) {
    (void)k;
    if (py::isinstance<py::bytes>(v) || py::isinstance<py::str>(v) || py::isinstance<py::int_>(v)) continue;
    if (py::isinstance<py::array>(v) && py::reinterpret_borrow<py::array>(v).ndim() == 0) continue;
    if (!generic) generic = py::module_::import("numpy").attr("generic");
    if (py::isinstance(v, generic)) continue;
    return false;
  }
  return true;
}


// The first or last row of the time index, as a dict; None for an empty one.
py::object endRow(PyTable& t, const std::optional<std::string>& index, bool last) {
  // The index is resolved to a name while the GIL is held, since a failed lookup raises a Python
  // exception.
  vorn::IndexInfo idx = indexOrDefault(*t.table, index);
  std::pair<std::optional<vorn::RowCopy>, vorn::Error> r;
  {
    py::gil_scoped_release nogil;
    r = last ? t.table->Last(idx.Name) : t.table->First(idx.Name);
  }
  // The error is checked before the optional, because a failed read must not be mistaken for an
  // empty table.
  raiseIf(r.second);
  if (!r.first) return py::none();
  return dictOf(r.first->Fields);
}

}  // namespace

PYBIND11_MODULE(vorn, m) {
  m.doc() = "Vorn: an embedded time-series database. Rows in, columns out as NumPy arrays.";

  ErrorClasses& c = errorClasses();
  c.base = py::reinterpret_steal<py::object>(PyErr_NewException("vorn.Error", PyExc_Exception, nullptr));
  auto sub = [&](const char* name, py::object& slot, PyObject* also = nullptr) {
    py::object bases = also ? py::make_tuple(c.base, py::handle(also)) : py::make_tuple(c.base);
    slot = py::reinterpret_steal<py::object>(PyErr_NewException((std::string("vorn.") + name).c_str(), bases.ptr(), nullptr));
    m.attr(name) = slot;
  };
  m.attr("Error") = c.base;
  sub("NotFound", c.notFound, PyExc_KeyError);
  sub("AlreadyExists", c.alreadyExists);
  sub("InvalidArgument", c.invalidArgument, PyExc_ValueError);
  sub("Corrupt", c.corrupt);
  sub("IOError", c.io, PyExc_OSError);
  sub("Locked", c.locked);
  sub("Closed", c.closed);
  sub("TooLarge", c.tooLarge);
  sub("ReadOnly", c.readOnly);

  py::exec(R"(
class Columns(dict):
    """Rows read back: field name -> NumPy array, every array of one length."""

    def to_pandas(self):
        """The columns as a pandas DataFrame (pandas must be installed)."""
        import pandas
        return pandas.DataFrame(dict(self))
)",
           m.attr("__dict__"));
  columnsClass() = m.attr("Columns");

  py::class_<PyTransaction>(m, "Transaction",
                            "A group of writes that becomes durable whole or not at all; see Database.transaction.")
      .def("commit", [](PyTransaction& t) { raiseIf(endTransaction(t, true)); })
      .def("rollback", [](PyTransaction& t) { raiseIf(endTransaction(t, false)); })
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](PyTransaction& t, const py::object& type, const py::object&, const py::object&) {
        // An exception leaving the block rolls the group back and goes on; otherwise commit.
        if (!type.is_none()) {
          if (!t.ended && t.tx->Open()) raiseIf(endTransaction(t, false));
          return false;
        }
        // Unless the block ended the group itself, commit it: a group the database's close
        // rolled back raises Closed here, rather than leaving the block as if committed.
        if (!t.ended) raiseIf(endTransaction(t, true));
        return false;
      });

  py::class_<PyTable>(m, "Table", "A table of a database; obtained from Database.table or create_table.")
      .def_property_readonly("name", [](PyTable& t) { return t.table->Name(); })
      .def_property_readonly(
          "fields",
          [](PyTable& t) {
            py::list out;
            for (const vorn::FieldInfo& f : t.table->Fields())
              if ((f.FieldType & 0x80) == 0) out.append(py::make_tuple(f.FieldName, typeName(f.FieldType)));
            return out;
          },
          "The visible fields as (name, type) pairs, in field-id order.")
      .def_property_readonly(
          "indexes",
          [](PyTable& t) {
            std::vector<vorn::FieldInfo> fields = t.table->Fields();
            py::list out;
            for (const vorn::IndexInfo& i : t.table->Indexes()) {
              py::list names;
              for (uint8_t id : i.Fields) names.append(id < fields.size() ? fields[id].FieldName : std::to_string(id));
              out.append(py::make_tuple(i.Name, kindName(i.Type), names));
            }
            return out;
          },
          "The indexes as (name, kind, [field names]) tuples, in definition order.")
      .def("__len__", [](PyTable& t) { return t.table->TotalRows(); })
      .def(
          "create_index",
          [](PyTable& t, const std::string& name, const std::string& kind, const std::vector<std::string>& fieldNames) {
            std::vector<vorn::FieldInfo> fields = t.table->Fields();
            std::vector<uint8_t> ids;
            for (const std::string& n : fieldNames) {
              const vorn::FieldInfo& f = fieldNamed(fields, n);
              ids.push_back(static_cast<uint8_t>(&f - fields.data()));
            }
            // Checked here: an unknown kind raises, which needs the GIL.
            const vorn::IndexType type = kindCode(kind);
            vorn::Error err;
            {
              py::gil_scoped_release nogil;
              err = t.table->CreateIndex(name, type, ids);
            }
            raiseIf(err);
          },
          py::arg("name"), py::arg("kind"), py::arg("fields"))
      .def(
          "insert",
          [](PyTable& t, const py::object& data) -> py::object {
            std::vector<vorn::FieldInfo> fields = t.table->Fields();
            if (isOneRow(data)) {
              std::vector<vorn::FieldValue> row = rowOf(fields, data.cast<py::dict>());
              std::pair<uint64_t, vorn::Error> r;
              {
                py::gil_scoped_release nogil;
                r = t.table->InsertRow(row);
              }
              raiseIf(r.second);
              return py::int_(r.first);
            }
            auto [cols, n] = columnsIn(fields, data);
            std::vector<std::string> names;
            for (const InColumn& c : cols) names.push_back(c.name);
            vorn::Error err;
            {
              py::gil_scoped_release nogil;
              // All or nothing: the rows are buffered whole and go in as one statement of
              // the table, then committed. Not a transaction: that is the whole database's,
              // and would take in (and roll back with a failure) the writes other threads
              // make meanwhile. columnsIn checked every value, so no Append fails with rows
              // before it buffered (which the appender would insert when it goes).
              auto [app, aerr] = t.table->NewAppender(names, n + 1);
              err = aerr;
              std::vector<vorn::Value> values(cols.size());
              for (size_t i = 0; i < n && !err; i++) {
                valuesAt(cols, i, values);
                err = app.Append(values);
              }
              if (!err) err = app.Flush();
              // Inside an open transaction the rows belong to it, as every write does, and
              // become durable with it.
              if (!err) {
                err = t.owner->db->Commit();
                if (err == vorn::ErrTransactionOpen) err = vorn::Error();
              }
            }
            raiseIf(err);
            const size_t done = n;
            return py::int_(done);
          },
          py::arg("rows"),
          "Inserts one row (a dict of scalars; returns its id) or many (a dict of equal-length columns, or a "
          "structured array; returns the count).")
      .def(
          "get",
          [](PyTable& t, const py::object& key, const std::optional<std::string>& index) -> py::object {
            vorn::IndexInfo idx = indexOrDefault(*t.table, index);
            vorn::Bytes k = encodeKey(*t.table, idx, key);
            std::pair<std::vector<vorn::FieldValue>, vorn::Error> r;
            {
              py::gil_scoped_release nogil;
              r = t.table->SearchByIndex(idx.Name, k);
            }
            if (r.second.Kind() == vorn::ErrorKind::NotFound) return py::none();
            raiseIf(r.second);
            return dictOf(r.first);
          },
          py::arg("key"), py::arg("index") = py::none(),
          "The row stored under key in the index (default: the table's time or primary index), as a dict; None "
          "when there is none.")
      .def(
          "scan",
          [](PyTable& t, const py::object& start, const py::object& end, const std::optional<std::string>& index,
             bool descending, uint64_t limit, const py::object& equal, const py::object& prefix, bool ids) {
            vorn::IndexInfo idx = indexOrDefault(*t.table, index);
            vorn::RowScan scan = t.table->Scan(idx.Name);
            if (!start.is_none()) scan.From(vorn::Key::Raw(encodeKey(*t.table, idx, start)));
            if (!end.is_none()) scan.To(vorn::Key::Raw(encodeKey(*t.table, idx, end)));
            if (!equal.is_none()) scan.Equal(vorn::Key::Raw(encodeKey(*t.table, idx, equal)));
            if (!prefix.is_none()) {
              if (!py::isinstance<py::bytes>(prefix)) raiseInvalid("a prefix is given as bytes of the encoded key");
              std::string p = prefix.cast<std::string>();
              scan.Prefix(vorn::Key::Raw(vorn::ByteView(reinterpret_cast<const uint8_t*>(p.data()), p.size())));
            }
            scan.Descending(descending).Limit(limit);
            return columnsOf(*t.table, std::move(scan), ids);
          },
          py::arg("start") = py::none(), py::arg("end") = py::none(), py::arg("index") = py::none(),
          py::arg("descending") = false, py::arg("limit") = 0, py::arg("equal") = py::none(),
          py::arg("prefix") = py::none(), py::arg("ids") = false,
          "The rows with start <= key < end (either bound open) of the index (default: the table's time or "
          "primary index), as Columns: one NumPy array per field (and '_id' with ids=True).")
      .def(
          "first", [](PyTable& t, const std::optional<std::string>& index) { return endRow(t, index, false); },
          py::arg("index") = py::none(), "The row with the smallest timestamp, as a dict; None for an empty table.")
      .def(
          "last", [](PyTable& t, const std::optional<std::string>& index) { return endRow(t, index, true); },
          py::arg("index") = py::none(), "The row with the largest timestamp, as a dict; None for an empty table.")
      .def(
          "count",
          [](PyTable& t, const std::optional<uint64_t>& start, const std::optional<uint64_t>& end,
             const std::optional<std::string>& index) {
            vorn::IndexInfo idx = indexOrDefault(*t.table, index);
            std::pair<uint64_t, vorn::Error> r;
            {
              py::gil_scoped_release nogil;
              r = t.table->Count(idx.Name, vorn::TimeRange{start, end});
            }
            raiseIf(r.second);
            return r.first;
          },
          py::arg("start") = py::none(), py::arg("end") = py::none(), py::arg("index") = py::none(),
          "The number of rows with start <= ts < end.")
      .def(
          "delete_range",
          [](PyTable& t, uint64_t start, uint64_t end, const std::optional<std::string>& index) {
            vorn::IndexInfo idx = indexOrDefault(*t.table, index);
            std::pair<uint64_t, vorn::Error> r;
            {
              py::gil_scoped_release nogil;
              r = t.table->DeleteRange(idx.Name, start, end);
            }
            raiseIf(r.second);
            return r.first;
          },
          py::arg("start"), py::arg("end"), py::arg("index") = py::none(),
          "Deletes every row with start <= ts < end from every index, as one statement; returns the count.")
      .def(
          "delete_before",
          [](PyTable& t, uint64_t ts, const std::optional<std::string>& index) {
            vorn::IndexInfo idx = indexOrDefault(*t.table, index);
            std::pair<uint64_t, vorn::Error> r;
            {
              py::gil_scoped_release nogil;
              r = t.table->DeleteBefore(idx.Name, ts);
            }
            raiseIf(r.second);
            return r.first;
          },
          py::arg("ts"), py::arg("index") = py::none(), "Deletes every row older than ts; returns the count.")
      .def(
          "aggregate",
          [](PyTable& t, const std::string& field, uint64_t width, const std::optional<uint64_t>& start,
             const std::optional<uint64_t>& end, const std::optional<std::string>& index) {
            vorn::IndexInfo idx = indexOrDefault(*t.table, index);
            std::pair<std::vector<vorn::Bucket>, vorn::Error> r;
            {
              py::gil_scoped_release nogil;
              r = t.table->Aggregate(idx.Name, vorn::TimeRange{start, end}, width, field);
            }
            raiseIf(r.second);
            const size_t n = r.first.size();
            py::array_t<uint64_t> startA(n), countA(n);
            py::array_t<int64_t> minA(n), maxA(n), sumA(n), firstA(n), lastA(n);
            py::array_t<double> meanA(n);
            for (size_t i = 0; i < n; i++) {
              const vorn::Bucket& b = r.first[i];
              startA.mutable_at(i) = b.Start;
              countA.mutable_at(i) = b.Count;
              minA.mutable_at(i) = b.Min;
              maxA.mutable_at(i) = b.Max;
              sumA.mutable_at(i) = b.Sum;
              meanA.mutable_at(i) = b.Mean;
              firstA.mutable_at(i) = b.First;
              lastA.mutable_at(i) = b.Last;
            }
            py::object out = columnsClass()();
            out["start"] = startA;
            out["count"] = countA;
            out["min"] = minA;
            out["max"] = maxA;
            out["sum"] = sumA;
            out["mean"] = meanA;
            out["first"] = firstA;
            out["last"] = lastA;
            return out;
          },
          py::arg("field"), py::arg("width"), py::arg("start") = py::none(), py::arg("end") = py::none(),
          py::arg("index") = py::none(),
          "Per bucket of width time units (empty buckets left out): start, count, min, max, sum, mean, first, last "
          "of the integer field, as Columns.");

  py::class_<Database, DatabasePtr>(m, "Database", "An open Vorn database; use vorn.open().")
      .def_property_readonly("path", [](Database& d) { return d.path; })
      .def(
          "table",
          [](const DatabasePtr& d, const std::string& name) {
            raiseIfClosed(*d);
            vorn::Table* t = d->db->GetTable(name);
            if (t == nullptr) raiseWith(errorClasses().notFound, "no table named '" + name + "'");
            return PyTable{d, t};
          },
          py::arg("name"))
      .def_property_readonly("tables",
                             [](const DatabasePtr& d) {
                               raiseIfClosed(*d);
                               py::dict out;
                               for (vorn::Table* t : d->db->Tables()) out[py::str(t->Name())] = PyTable{d, t};
                               return out;
                             })
      .def(
          "create_table",
          [](const DatabasePtr& d, const std::string& name, const std::vector<std::pair<std::string, std::string>>& fieldTypes) {
            std::vector<vorn::FieldInfo> fields;
            for (const auto& [fname, tname] : fieldTypes) fields.push_back({typeCode(tname), fname});
            std::pair<vorn::Table*, vorn::Error> r;
            {
              py::gil_scoped_release nogil;
              r = d->db->CreateTable(name, fields);
            }
            raiseIf(r.second);
            return PyTable{d, r.first};
          },
          py::arg("name"), py::arg("fields"), "Creates a table from (field name, type) pairs.")
      .def(
          "transaction",
          [](const DatabasePtr& d) {
            std::pair<vorn::Transaction, vorn::Error> r;
            {
              py::gil_scoped_release nogil;
              r = d->db->Begin();
            }
            raiseIf(r.second);
            return PyTransaction{d, std::make_unique<vorn::Transaction>(std::move(r.first))};
          },
          "Opens the database's transaction; as a context manager it commits on leaving, or rolls back when an "
          "exception leaves the block.")
      .def("commit",
           [](Database& d) {
             vorn::Error err;
             {
               py::gil_scoped_release nogil;
               err = d.db->Commit();
             }
             raiseIf(err);
           })
      .def(
          "check",
          [](Database& d) {
            std::pair<vorn::CheckReport, vorn::Error> r;
            {
              py::gil_scoped_release nogil;
              r = d.db->Check();
            }
            raiseIf(r.second);
            py::list out;
            for (const vorn::CheckProblem& p : r.first.problems) out.append(py::str(p.Text()));
            return out;
          },
          "The integrity check of the whole file: its problems as 'page N: ...' lines, empty when it is sound.")
      .def("close", [](Database& d) { raiseIf(closeDatabase(d)); })
      .def("__enter__", [](const DatabasePtr& d) { return d; })
      .def("__exit__", [](Database& d, const py::object&, const py::object&, const py::object&) {
        raiseIf(closeDatabase(d));
        return false;
      });

  m.def(
      "open",
      [](const std::string& path, bool readOnly) {
        // The file system ends a path at its first zero byte: it would open another file.
        if (path.find('\0') != std::string::npos) raiseInvalid("a path cannot hold a zero byte");
        vorn::Options opts;
        opts.readOnly = readOnly;
        std::pair<std::unique_ptr<vorn::DB>, vorn::Error> r;
        {
          py::gil_scoped_release nogil;
          r = vorn::DB::Open(path, opts);
        }
        raiseIf(r.second);
        return std::make_shared<Database>(Database{std::move(r.first), path});
      },
      py::arg("path"), py::arg("read_only") = false,
      "Opens (or creates) the database at path. Use as a context manager to close it on leaving.");
}
