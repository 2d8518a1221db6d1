// The Python module `vorn`: a database, its tables, rows in and columns out as NumPy arrays.
//
// The module keeps no state of its own beyond the handles: a Database owns the engine's DB,
// and every Table holds the Database it came from, so a table outlives nothing it needs.
// Engine calls that read or write pages run without the GIL; values are converted to and
// from Python objects before and after, with the GIL held.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vorn/db.h"

namespace py = pybind11;

namespace {

// ---- Errors: one exception class per kind of engine error ----

struct ErrorClasses {
  py::object base, notFound, alreadyExists, invalidArgument, corrupt, io, locked, closed, tooLarge, readOnly;
};

ErrorClasses& errorClasses() {
  static ErrorClasses* classes = new ErrorClasses();  // lives as long as the interpreter
  return *classes;
}

const py::object& classOf(const vorn::Error& err) {
  const ErrorClasses& c = errorClasses();
  if (err.IsCorrupt()) return c.corrupt;
  if (err.Errno() != 0) return c.io;
  if (err == vorn::ErrNotFound || err == vorn::ErrFieldNotFound) return c.notFound;
  if (err == vorn::ErrKeyExists || err == vorn::ErrTableExists || err == vorn::ErrIndexExists) return c.alreadyExists;
  if (err == vorn::ErrLocked) return c.locked;
  if (err == vorn::ErrClosed) return c.closed;
  if (err == vorn::ErrReadOnly) return c.readOnly;
  if (err == vorn::ErrNotVornFile || err == vorn::ErrShortFile) return c.corrupt;
  return c.invalidArgument;
}

// Raises the Python exception of err's kind, carrying the engine's message. Holds the GIL.
void raiseIf(const vorn::Error& err) {
  if (!err) return;
  PyErr_SetString(classOf(err).ptr(), err.Message().c_str());
  throw py::error_already_set();
}

[[noreturn]] void raiseInvalid(const std::string& message) {
  PyErr_SetString(errorClasses().invalidArgument.ptr(), message.c_str());
  throw py::error_already_set();
}

// ---- Field types ----

struct TypeName {
  const char* name;
  vorn::FieldType code;
};
constexpr TypeName kTypeNames[] = {
    {"int8", vorn::FieldType_1byte},       {"int16", vorn::FieldType_2byte},
    {"int32", vorn::FieldType_4byte},      {"int64", vorn::FieldType_8byte},
    {"bytes16", vorn::FieldType_16byte},   {"bytes32", vorn::FieldType_32byte},
    {"bytes64", vorn::FieldType_64byte},   {"bytes128", vorn::FieldType_128byte},
    {"bytes256", vorn::FieldType_256byte}, {"dynamic", vorn::FieldType_Dynamicbyte},
};

vorn::FieldType typeCode(const std::string& name) {
  for (const TypeName& t : kTypeNames)
    if (name == t.name) return t.code;
  raiseInvalid("unknown field type '" + name + "' (int8, int16, int32, int64, bytes16 .. bytes256, dynamic)");
}

std::string typeName(vorn::FieldType code) {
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
    default: return py::dtype("S" + std::to_string(byteWidth(code)));
  }
}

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

vorn::IndexType kindCode(const std::string& name) {
  if (name == "time") return vorn::IndexTypeTime;
  if (name == "primary") return vorn::IndexTypePrimary;
  if (name == "btree") return vorn::IndexTypeBTree;
  if (name == "composite") return vorn::IndexTypeCompose;
  raiseInvalid("unknown index kind '" + name + "' (time, primary, btree, composite)");
}

// A Python value (int, bytes, str) as the engine value a field of this type carries.
vorn::Value toValue(const py::handle& obj, vorn::FieldType code, const std::string& field) {
  switch (code & 0x7f) {
    case vorn::FieldType_1byte:
    case vorn::FieldType_2byte:
    case vorn::FieldType_4byte:
    case vorn::FieldType_8byte: {
      // Anything with __index__: Python ints and NumPy integer scalars.
      PyObject* index = PyNumber_Index(obj.ptr());
      if (index == nullptr) {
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
        s = obj.cast<std::string>();  // UTF-8
      } else {
        raiseInvalid("field '" + field + "' takes bytes or str");
      }
      return vorn::Value(std::vector<uint8_t>(s.begin(), s.end()));
    }
  }
}

py::object fromValue(const vorn::Value& v) {
  return std::visit(
      [](const auto& x) -> py::object {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
          size_t n = x.size();
          while (n > 0 && x[n - 1] == 0) n--;  // zero padding is not part of the value
          return py::bytes(reinterpret_cast<const char*>(x.data()), n);
        } else {
          return py::int_(x);
        }
      },
      v);
}

// ---- Handles ----

struct Database {
  std::unique_ptr<vorn::DB> db;
  std::string path;
};
using DatabasePtr = std::shared_ptr<Database>;

struct PyTable {
  DatabasePtr owner;
  vorn::Table* table;
};

const vorn::FieldInfo& fieldNamed(const std::vector<vorn::FieldInfo>& fields, const std::string& name) {
  for (const vorn::FieldInfo& f : fields)
    if (f.FieldName == name && (f.FieldType & 0x80) == 0) return f;
  raiseInvalid("no field named '" + name + "'");
}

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
  for (vorn::IndexType kind : {vorn::IndexTypeTime, vorn::IndexTypePrimary})
    for (vorn::IndexInfo& i : all)
      if (i.Type == kind) return i;
  raiseInvalid("the table has no time or primary index; name an index");
}

vorn::Bytes encodeKey(vorn::Table& t, const vorn::IndexInfo& idx, const py::handle& key) {
  std::vector<vorn::FieldInfo> fields = t.Fields();
  if (idx.Fields.empty() || idx.Fields[0] >= fields.size()) raiseInvalid("index '" + idx.Name + "' has no key field");
  const vorn::FieldInfo& f = fields[idx.Fields[0]];
  auto [bytes, err] = vorn::EncodeKey(f.FieldType & 0x7f, toValue(key, f.FieldType, f.FieldName));
  raiseIf(err);
  return bytes;
}

std::vector<vorn::FieldValue> rowOf(const std::vector<vorn::FieldInfo>& fields, const py::dict& row) {
  std::vector<vorn::FieldValue> values;
  values.reserve(row.size());
  for (auto [k, v] : row) {
    std::string name = py::str(k);
    const vorn::FieldInfo& f = fieldNamed(fields, name);
    values.push_back({name, toValue(v, f.FieldType, name)});
  }
  return values;
}

py::dict dictOf(const std::vector<vorn::FieldValue>& values) {
  py::dict out;
  for (const vorn::FieldValue& v : values) out[py::str(v.FieldName)] = fromValue(v.Value);
  return out;
}

// The columns of a many-row insert: a dict of equal-length sequences, or a NumPy
// structured array whose field names are the table's.
std::vector<std::vector<vorn::FieldValue>> rowsOf(const std::vector<vorn::FieldInfo>& fields, const py::object& data) {
  std::vector<std::pair<std::string, py::object>> columns;
  if (py::isinstance<py::array>(data)) {
    py::array arr = data.cast<py::array>();
    py::object names = arr.dtype().attr("names");
    if (names.is_none()) raiseInvalid("a NumPy array given to insert must be a structured array");
    for (py::handle n : names) {
      std::string name = py::str(n);
      columns.emplace_back(name, data[py::str(name)]);
    }
  } else if (py::isinstance<py::dict>(data)) {
    for (auto [k, v] : data.cast<py::dict>()) columns.emplace_back(py::str(k), py::reinterpret_borrow<py::object>(v));
  } else {
    raiseInvalid("insert takes a dict (one row, or columns of equal length) or a structured array");
  }
  size_t n = 0;
  for (size_t c = 0; c < columns.size(); c++) {
    size_t len = py::len(columns[c].second);
    if (c == 0) n = len;
    if (len != n) raiseInvalid("column '" + columns[c].first + "' has " + std::to_string(len) + " values, not " + std::to_string(n));
  }
  std::vector<std::vector<vorn::FieldValue>> rows(n);
  for (auto& row : rows) row.reserve(columns.size());
  for (auto& [name, col] : columns) {
    const vorn::FieldInfo& f = fieldNamed(fields, name);
    py::list items = py::isinstance<py::array>(col) ? col.attr("tolist")().cast<py::list>() : py::list(col);
    for (size_t i = 0; i < n; i++) rows[i].push_back({name, toValue(items[i], f.FieldType, name)});
  }
  return rows;
}

// True when data is one row: a dict whose values are scalars.
bool isOneRow(const py::object& data) {
  if (!py::isinstance<py::dict>(data)) return false;
  for (auto [k, v] : data.cast<py::dict>()) {
    (void)k;
    if (py::isinstance<py::bytes>(v) || py::isinstance<py::str>(v) || py::isinstance<py::int_>(v)) continue;
    if (py::isinstance<py::array>(v) && py::reinterpret_borrow<py::array>(v).ndim() == 0) continue;
    return false;
  }
  return true;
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
            vorn::Error err;
            {
              py::gil_scoped_release nogil;
              err = t.table->CreateIndex(name, kindCode(kind), ids);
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
            std::vector<std::vector<vorn::FieldValue>> rows = rowsOf(fields, data);
            vorn::Error err;
            size_t done = 0;
            {
              py::gil_scoped_release nogil;
              for (const auto& row : rows) {
                if ((err = t.table->InsertRow(row).second)) break;
                done++;
              }
            }
            raiseIf(err);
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
            if (r.second == vorn::ErrFieldNotFound || r.second == vorn::ErrNotFound) return py::none();
            raiseIf(r.second);
            return dictOf(r.first);
          },
          py::arg("key"), py::arg("index") = py::none(),
          "The row stored under key in the index (default: the table's time or primary index), as a dict; None "
          "when there is none.");

  py::class_<Database, DatabasePtr>(m, "Database", "An open Vorn database; use vorn.open().")
      .def_property_readonly("path", [](Database& d) { return d.path; })
      .def(
          "table",
          [](const DatabasePtr& d, const std::string& name) {
            vorn::Table* t = d->db->GetTable(name);
            if (t == nullptr) {
              PyErr_SetString(errorClasses().notFound.ptr(), ("no table named '" + name + "'").c_str());
              throw py::error_already_set();
            }
            return PyTable{d, t};
          },
          py::arg("name"))
      .def_property_readonly("tables",
                             [](const DatabasePtr& d) {
                               py::dict out;
                               for (vorn::Table* t : d->db->Tables()) out[py::str(t->Name())] = PyTable{d, t};
                               return out;
                             })
      .def(
          "create_table",
          [](const DatabasePtr& d, const std::string& name, const std::vector<std::pair<std::string, std::string>>& spec) {
            std::vector<vorn::FieldInfo> fields;
            for (const auto& [fname, tname] : spec) fields.push_back({typeCode(tname), fname});
            std::pair<vorn::Table*, vorn::Error> r;
            {
              py::gil_scoped_release nogil;
              r = d->db->CreateTable(name, fields);
            }
            raiseIf(r.second);
            return PyTable{d, r.first};
          },
          py::arg("name"), py::arg("fields"), "Creates a table from (field name, type) pairs.")
      .def("commit",
           [](Database& d) {
             vorn::Error err;
             {
               py::gil_scoped_release nogil;
               err = d.db->Commit();
             }
             raiseIf(err);
           })
      .def("close",
           [](Database& d) {
             vorn::Error err;
             {
               py::gil_scoped_release nogil;
               err = d.db->Close();
             }
             raiseIf(err);
           })
      .def("__enter__", [](const DatabasePtr& d) { return d; })
      .def("__exit__", [](Database& d, const py::object&, const py::object&, const py::object&) {
        vorn::Error err;
        {
          py::gil_scoped_release nogil;
          err = d.db->Close();
        }
        raiseIf(err);
        return false;
      });

  m.def(
      "open",
      [](const std::string& path, bool readOnly) {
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
