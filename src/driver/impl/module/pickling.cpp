#include "impl/module/pickling.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "impl/bindings.hpp"
#include "impl/module_state.hpp"
#include "impl/utils.hpp"

namespace nivradb {
namespace {

// The classes whose objects pickle their state, in the order their restoring functions are
// bound.
constexpr std::string_view kStatePickled[] = {
    "CyDefaults",
    "CyConnection",
    "CyColumnMetaData",
    "CyVar",
    "BindVar",
    "CyLob",
    "OutputField",
    "ReturnValue",
    "Message",
    "ProtocolMessage",
    "OpenDBMessage",
    "PingMessage",
    "PrepareMessage",
    "RefCursorMessage",
    "ExecuteMessage",
    "ReleaseMessage",
    "OpenCursorMessage",
    "CloseCursorMessage",
    "CloseConnectionMessage",
    "FetchMessage",
    "InputDescMessage",
    "BindOneMessage",
    "BindBatchWithBindMessage",
    "BindBatchWithPutMessage",
    "CommitMessage",
    "RollbackMessage",
    "BeginMessage",
    "GetRoutineMessage",
    "ExfpRoutineOpenMessage",
    "ExfpRoutineCloseMessage",
    "ExfpRoutineStatMessage",
    "ExfpRoutineCreateMessage",
    "ExfpRoutineTruncateMessage",
    "ExfpRoutineSbinfoMessage",
    "LargeObjectTransferMessage",
    "EotMessage",
    "FileReadMessage",
    "FetchBlobMessage",
    "InfoMessage",
    "TxStateMessage",
    "Transport",
};
static_assert(std::size(kStatePickled) == 41);

// Classes that keep state-pickling's restoring function but refuse to be pickled: a
// connection holds the user's credentials and a live socket, neither of which may travel.
constexpr std::string_view kRefusedDespiteState[] = {"CyConnection"};

// The classes whose objects refuse pickling.
constexpr std::string_view kRefused[] = {
    "CyCursor",
    "Protocol",
    "InputField",
    "ColDesc",
    "Sqli",
    // tokens
    "SQ_BIND",
    "SQ_EXECUTE",
    "SQ_PREPARE",
    "SQ_ID",
    "SQ_EOT",
    "SQ_NDESCRIBE",
    "SQ_WANTDONE",
    "SQ_DESCRIBE",
    "SQ_CIDESCRIBE",
    "SQ_IDESCRIBE",
    "SQ_RELEASE",
    "SQ_PROTOCOLS",
    "SQ_DBOPEN",
    "SQ_DONE",
    "SQ_COST",
    "SQ_INSERTDONE",
    "SQ_CURNAME",
    "SQ_OPEN",
    "SQ_CLOSE",
    "SQ_RET_TYPE",
    "SQ_NFETCH",
    "SQ_SFETCH",
    "SQ_TUPID",
    "SQ_TUPLE",
    "SQ_ERR",
    "SQ_XACTSTAT",
    "SQ_FILE",
    "SQ_EXIT",
    "SQ_COMMIT",
    "SQ_ROLLBACK",
    "SQ_BEGIN",
    "SQ_GETROUTINE",
    "SQ_EXFPROUTINE",
    "SQ_FPROUTINE",
    "SQ_LODATA",
    "SQ_FILE_READ",
    "SQ_COMMAND",
    "SQ_EXSELECT",
    "SQ_TXSTATE",
    "SQ_CURID",
    "SQ_BLOB",
    "SQ_BBIND",
    "SQ_FETCHBLOB",
    "SQ_INFO",
    "SQ_PUT",
    "SQ_PUTERR",
    "SQ_SCROLL",
    "SQ_NEWBATCH",
    "SQ_NEWBATCH_DONE",
    // codecs
    "SQLType",
    "SQLCHAR",
    "SQLNCHAR",
    "SQLVARCHAR",
    "SQLNVARCHAR",
    "SQLVARCHAR2",
    "SQLNVARCHAR2",
    "SQLINT",
    "SQLSERIAL",
    "SQLSMALLINT",
    "SQLINT8",
    "SQLBIGINT",
    "SQLSERIAL8",
    "SQLBIGSERIAL",
    "SQLDATE",
    "SQLFLOAT",
    "SQLSMALLFLOAT",
    "SQLDECIMAL",
    "SQLDTIME",
    "SQLTIMESTAMP_TZ",
    "SQLINTERVAL",
    "SQLUDTFIXED",
    "SQLBOOL",
    "SQLSENDRECV",
    "SQLLVARCHAR",
    "SQLUDTVAR",
    "SQLCURSOR",
    "SQLBYTE",
    "SQLTEXT",
    "SQLJSON",
    "SQLCLOB2",
    "SQLRAW",
    "SQLNULL",
    // buffers and large-object layouts
    "Buffer",
    "RecvBuffer",
    "SendBuffer",
    "LOBColumnDescriptor",
    "LOBDescriptor",
    "LOBLocator",
};
static_assert(std::size(kRefused) == 93);

struct Registration {
    nb::handle cls;
    SharedPickleFields fields;
    PickleFactory factory;
};

std::vector<Registration>& registrations() {
    static std::vector<Registration> regs;
    return regs;
}

// A field table in the order its fields pickle (sorted by name), with its list of names
// and their checksums: made once per table, shared by the classes that use it.
struct FieldTable {
    SharedPickleFields fields;
    std::array<std::uint32_t, 3> checksums{};
    std::string field_list;  // "a, b, c" for messages
};

// Everything the pickling functions of one state-pickled class need.
struct PickledClass {
    std::string class_name;
    nb::handle cls;
    std::shared_ptr<const FieldTable> table;
    PickleFactory factory;
};

// Three independent 32-bit hashes of the field list. An object pickles with the first; a
// restore accepts any of the three, and a state made for another field list matches none.
std::array<std::uint32_t, 3> field_list_checksums(std::string_view fields) {
    std::uint32_t fnv = 2166136261u, djb = 5381u, sdbm = 0u;
    for (unsigned char c : fields) {
        fnv = (fnv ^ c) * 16777619u;
        djb = ((djb << 5) + djb) ^ c;
        sdbm = c + (sdbm << 6) + (sdbm << 16) - sdbm;
    }
    return {fnv, djb, sdbm};
}

std::string hex(std::uint32_t value) {
    constexpr char digits[] = "0123456789abcdef";
    std::string out;
    do {
        out.insert(out.begin(), digits[value & 0xF]);
        value >>= 4;
    } while (value != 0);
    return "0x" + out;
}

[[noreturn]] void raise_type_error(const std::string& text) {
    PyErr_SetString(PyExc_TypeError, text.c_str());
    throw nb::python_error();
}

// The object's attribute dictionary, or a null handle when it has none.
nb::object instance_dict(nb::handle self) {
    PyObject* dict = PyObject_GetAttrString(self.ptr(), "__dict__");
    if (!dict) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
        return nb::object();
    }
    return nb::steal(dict);
}

void restore_state(const PickledClass& pickled, nb::handle self, nb::handle state) {
    const std::vector<PickleField>& fields = *pickled.table->fields;
    const std::size_t n = fields.size();
    if (!nb::isinstance<nb::tuple>(state) || (nb::len(state) != n && nb::len(state) != n + 1)) {
        raise_type_error("cannot restore a " + pickled.class_name +
                         " object: its state must be a " + "tuple of " + std::to_string(n) +
                         " fields (" + pickled.table->field_list +
                         "), optionally followed by an attribute dictionary");
    }
    nb::tuple values = nb::borrow<nb::tuple>(state);
    for (std::size_t i = 0; i < n; ++i) fields[i].set(self, values[i]);
    if (nb::len(values) == n + 1) {
        nb::handle extra = values[n];
        if (!extra.is_none()) {
            call_foreign_method(self.attr("__dict__"), "update", {extra}, ExitWait::none);
        }
    }
}

nb::object reduce_state(const PickledClass& pickled, nb::handle self, nb::handle restorer) {
    nb::list values;
    bool use_setstate = false;
    for (const PickleField& field : *pickled.table->fields) {
        nb::object value = field.get(self);
        if (field.is_object && !value.is_none()) use_setstate = true;
        values.append(value);
    }
    if (nb::object dict = instance_dict(self); dict.ptr()) {
        values.append(dict);
        use_setstate = true;
    }
    nb::tuple state = nb::tuple(values);
    nb::object cls = nb::borrow(self.type());
    nb::int_ checksum(pickled.table->checksums[0]);
    if (use_setstate)
        return nb::make_tuple(restorer, nb::make_tuple(cls, checksum, nb::none()), state);
    return nb::make_tuple(restorer, nb::make_tuple(cls, checksum, state));
}

nb::object restore_object(const PickledClass& pickled, nb::handle cls, nb::handle checksum,
                          nb::handle state) {
    bool accepted = false;
    if (PyLong_Check(checksum.ptr())) {
        for (std::uint32_t ok : pickled.table->checksums)
            if (checksum.equal(nb::int_(ok))) accepted = true;
    }
    if (!accepted) {
        std::string given;
        if (PyLong_Check(checksum.ptr()))
            given = nb::cast<std::string>(format_text("0x{:x}", checksum));
        else
            given = nb::cast<std::string>(nb::repr(checksum));
        nb::object pickle_error = import_foreign("pickle", ExitWait::none).attr("PickleError");
        const FieldTable& table = *pickled.table;
        std::string text = "Incompatible checksums (" + given + " is not one of " +
                           hex(table.checksums[0]) + ", " + hex(table.checksums[1]) + ", " +
                           hex(table.checksums[2]) + ") for the " + pickled.class_name +
                           " fields: " + table.field_list;
        PyErr_SetString(pickle_error.ptr(), text.c_str());
        throw nb::python_error();
    }
    if (!PyType_Check(cls.ptr()) ||
        !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(cls.ptr()),
                          reinterpret_cast<PyTypeObject*>(pickled.cls.ptr()))) {
        raise_type_error("cannot restore a " + pickled.class_name + " object as " +
                         nb::cast<std::string>(nb::repr(cls)) + ": not a subclass of " +
                         pickled.class_name);
    }
    nb::object obj = pickled.factory(cls);
    if (!state.is_none()) restore_state(pickled, obj, state);
    return obj;
}

// Without a registered factory a restored object is an uninitialised instance: nanobind
// refuses every operation on it with a TypeError.
nb::object make_uninitialised(nb::handle cls) {
    if (nb::type_check(cls)) return nb::inst_alloc(cls);
    return call_foreign_method(cls, "__new__", {cls}, ExitWait::none);
}

// Keeps the function names alive for the life of the module.
const char* keep_name(std::string name) {
    static std::deque<std::string> names;
    return names.emplace_back(std::move(name)).c_str();
}

// The attribute names that the set-up looks up and stores for every class, interned once
// rather than made again from C text at each of the some 400 uses.
struct PicklingNames {
    nb::object reduce = interned("__reduce__");
    nb::object setstate = interned("__setstate__");
    nb::object getstate = interned("__getstate__");
    nb::object reduce_ex = interned("__reduce_ex__");

    static nb::object interned(const char* name) {
        nb::object key = nb::steal(PyUnicode_InternFromString(name));
        if (!key) throw nb::python_error();
        return key;
    }
};

bool class_dict_has(nb::handle cls, nb::handle name) {
    PyObject* dict = reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict;
    const int found = PyDict_Contains(dict, name.ptr());
    if (found < 0) throw nb::python_error();
    return found != 0;
}

// Pickling is set up only where the class has not chosen its own: `object_reduce_ex` is
// object.__reduce_ex__, looked up once for every class.
bool uses_default_pickling(nb::handle cls, nb::handle object_reduce_ex,
                           const PicklingNames& names) {
    if (class_dict_has(cls, names.getstate) || class_dict_has(cls, names.reduce)) return false;
    return cls.attr(names.reduce_ex).is(object_reduce_ex);
}

// A refusal is a plain built-in function whose self is the refusal's text: it takes no
// part in attribute binding, so however it is called (on an object, through the class, with
// any arguments) it raises that text as a TypeError. Made per class for the price of two
// small objects, where a bound method would cost a function of the binding library each.
PyObject* refuse(PyObject* text, PyObject*, PyObject*) {
    PyErr_SetObject(PyExc_TypeError, text);
    return nullptr;
}

PyMethodDef g_refuse_reduce{"__reduce__",
                            reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&refuse)),
                            METH_VARARGS | METH_KEYWORDS, nullptr};
PyMethodDef g_refuse_setstate{"__setstate__",
                              reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&refuse)),
                              METH_VARARGS | METH_KEYWORDS, nullptr};

// Stores `value` in the class dictionary under `name`. Neither pickling name is a slot of
// the class, so the store needs none of the slot updates of a general attribute assignment;
// the caller invalidates the interpreter's attribute cache of the class once its stores are
// done (invalidate_attribute_cache).
void store_in_class(nb::handle cls, nb::handle name, nb::handle value) {
    PyObject* dict = reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict;
    if (PyDict_SetItem(dict, name.ptr(), value.ptr()) < 0) throw nb::python_error();
}

// Drops what the interpreter has cached of the attributes of the class and its subclasses.
void invalidate_attribute_cache(nb::handle cls) {
    PyType_Modified(reinterpret_cast<PyTypeObject*>(cls.ptr()));
}

void apply_refusal(nb::handle cls, std::string_view name, const char* why,
                   const PicklingNames& names) {
    const std::string text = std::string(name) + " objects cannot be pickled: " + why;
    nb::str message(text.data(), text.size());
    for (auto [def, key] : {std::pair{&g_refuse_reduce, names.reduce.ptr()},
                            std::pair{&g_refuse_setstate, names.setstate.ptr()}}) {
        nb::object function = nb::steal(PyCFunction_NewEx(def, message.ptr(), nullptr));
        if (!function) throw nb::python_error();
        store_in_class(cls, key, function);
    }
    invalidate_attribute_cache(cls);
}

// The restoring functions are plain built-in functions of the module, so that pickle stores
// them by reference ("nivradb.driver._restore_<Class>"); nanobind's functions cannot be
// pickled at all. A built-in function carries no data of its own: each gets its own
// trampoline, which finds its class by slot.
constexpr std::size_t kRestorerSlots = std::size(kStatePickled);
std::array<std::shared_ptr<const PickledClass>, kRestorerSlots> g_restorer_classes;
std::array<PyMethodDef, kRestorerSlots> g_restorer_defs{};
std::size_t g_restorer_count = 0;

template <std::size_t Slot>
PyObject* restore_trampoline(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"cls", "checksum", "state", nullptr};
    PyObject *cls = nullptr, *checksum = nullptr, *state = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO", const_cast<char**>(keywords), &cls,
                                     &checksum, &state))
        return nullptr;
    try {
        return restore_object(*g_restorer_classes[Slot], cls, checksum, state).release().ptr();
    } catch (nb::python_error& e) {
        e.restore();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

template <std::size_t... Slots>
constexpr std::array<PyCFunctionWithKeywords, sizeof...(Slots)> make_trampolines(
    std::index_sequence<Slots...>) {
    return {&restore_trampoline<Slots>...};
}
constexpr auto kTrampolines = make_trampolines(std::make_index_sequence<kRestorerSlots>());

nb::object make_restorer(nb::module_& m, const char* name,
                         std::shared_ptr<const PickledClass> pickled) {
    if (g_restorer_count >= kRestorerSlots) throw std::logic_error("too many restoring functions");
    const std::size_t slot = g_restorer_count++;
    g_restorer_classes[slot] = std::move(pickled);
    PyMethodDef& def = g_restorer_defs[slot];
    def.ml_name = name;
    def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(kTrampolines[slot]));
    def.ml_flags = METH_VARARGS | METH_KEYWORDS;
    def.ml_doc = "Restores a pickled object of the class it is named after.";
    nb::object function = nb::steal(PyCFunction_NewEx(&def, m.ptr(), m.attr("__name__").ptr()));
    if (!function) throw nb::python_error();
    return function;
}

// `__reduce__` and `__setstate__` of the state-pickled classes: one method definition each,
// shared by every class. The interpreter hands each call the class whose dictionary holds
// the method (the defining class), which selects that class's fields and restoring function.
struct StateMethods {
    PyTypeObject* cls;
    std::shared_ptr<const PickledClass> pickled;
    Py_ssize_t restorer;  // index into the module state's pickling_restorers
};
std::vector<StateMethods> g_state_methods;

const StateMethods& state_methods_of(PyTypeObject* defining_class) {
    for (const StateMethods& entry : g_state_methods)
        if (entry.cls == defining_class) return entry;
    throw std::logic_error("no pickling set up for this class");
}

// Calls `body` for a method call, turning a C++ exception into the pending Python error.
template <typename Body>
PyObject* guarded(Body&& body) {
    try {
        return body();
    } catch (nb::python_error& e) {
        e.restore();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

PyObject* state_reduce(PyObject* self, PyTypeObject* defining_class, PyObject* const*,
                       Py_ssize_t nargs, PyObject* kwnames) {
    if (nargs != 0 || (kwnames && PyTuple_GET_SIZE(kwnames) != 0)) {
        PyErr_SetString(PyExc_TypeError, "__reduce__() takes no arguments");
        return nullptr;
    }
    return guarded([&] {
        const StateMethods& entry = state_methods_of(defining_class);
        nb::handle restorers = state().pickling_restorers;
        if (!PyList_Check(restorers.ptr()))
            throw std::runtime_error("the driver module has been shut down");
        nb::handle restorer = PyList_GET_ITEM(restorers.ptr(), entry.restorer);
        return reduce_state(*entry.pickled, self, restorer).release().ptr();
    });
}

// Takes the state positionally or as the keyword `state`; None is a state too.
PyObject* state_setstate(PyObject* self, PyTypeObject* defining_class, PyObject* const* args,
                         Py_ssize_t nargs, PyObject* kwnames) {
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    PyObject* state = nullptr;
    if (nargs == 1 && nkw == 0) {
        state = args[0];
    } else if (nargs == 0 && nkw == 1 &&
               PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, 0), "state") == 0) {
        state = args[0];
    } else {
        PyErr_SetString(PyExc_TypeError, "__setstate__() takes exactly one argument (state)");
        return nullptr;
    }
    return guarded([&] {
        restore_state(*state_methods_of(defining_class).pickled, self, state);
        return Py_NewRef(Py_None);
    });
}

PyMethodDef g_state_reduce{
    "__reduce__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&state_reduce)),
    METH_METHOD | METH_FASTCALL | METH_KEYWORDS,
    "__reduce__($self, /)\n--\n\nReduces the object to its restoring function and state."};
PyMethodDef g_state_setstate{
    "__setstate__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&state_setstate)),
    METH_METHOD | METH_FASTCALL | METH_KEYWORDS,
    "__setstate__($self, /, state)\n--\n\nRestores the object's fields from a pickled state."};

// The table of a registered field list: made at its first class, found again for the
// classes that share the list.
class FieldTables {
public:
    std::shared_ptr<const FieldTable> of(const SharedPickleFields& registered) {
        for (const auto& [fields, table] : made_)
            if (fields == registered.get()) return table;
        auto table = std::make_shared<FieldTable>();
        table->fields = registered;
        auto by_name = [](const PickleField& a, const PickleField& b) { return a.name < b.name; };
        if (!std::is_sorted(registered->begin(), registered->end(), by_name)) {
            auto sorted = std::make_shared<std::vector<PickleField>>(*registered);
            std::sort(sorted->begin(), sorted->end(), by_name);
            table->fields = std::move(sorted);
        }
        for (const PickleField& field : *table->fields)
            table->field_list += (table->field_list.empty() ? "" : ", ") + field.name;
        table->checksums = field_list_checksums(table->field_list);
        made_.emplace_back(registered.get(), table);
        return table;
    }

private:
    std::vector<std::pair<const std::vector<PickleField>*, std::shared_ptr<const FieldTable>>>
        made_;
};

void apply_state(nb::module_& m, nb::handle cls, std::string_view name, nb::handle object_reduce_ex,
                 const PicklingNames& names, FieldTables& tables) {
    auto pickled = std::make_shared<PickledClass>();
    pickled->class_name = std::string(name);
    pickled->cls = cls;
    pickled->factory = &make_uninitialised;
    SharedPickleFields fields = std::make_shared<const std::vector<PickleField>>();
    // The registrations are dropped once pickling is set up, so their fields move here.
    for (Registration& reg : registrations()) {
        if (reg.cls.is(cls)) {
            fields = std::move(reg.fields);
            pickled->factory = std::move(reg.factory);
        }
    }
    pickled->table = tables.of(fields);

    const char* restorer_name = keep_name("_restore_" + pickled->class_name);
    nb::object restorer = make_restorer(m, restorer_name, pickled);
    m.attr(restorer_name) = restorer;
    nb::list restorers = nb::borrow<nb::list>(state().pickling_restorers);
    const Py_ssize_t restorer_index = static_cast<Py_ssize_t>(nb::len(restorers));
    restorers.append(restorer);

    const bool refused = std::find(std::begin(kRefusedDespiteState), std::end(kRefusedDespiteState),
                                   name) != std::end(kRefusedDespiteState);
    if (!uses_default_pickling(cls, object_reduce_ex, names)) return;
    if (refused) {
        apply_refusal(cls, name, "a connection holds the user's credentials and a live socket",
                      names);
        return;
    }
    g_state_methods.push_back(
        {reinterpret_cast<PyTypeObject*>(cls.ptr()), pickled, restorer_index});
    for (auto [def, key] : {std::pair{&g_state_reduce, names.reduce.ptr()},
                            std::pair{&g_state_setstate, names.setstate.ptr()}}) {
        nb::object method =
            nb::steal(PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), def));
        if (!method) throw nb::python_error();
        store_in_class(cls, key, method);
    }
    invalidate_attribute_cache(cls);
}

// The published class of a name in the tables above; a name that the module lacks is a
// fault of the tables, which the import reports.
nb::handle published_class(const nb::dict& ns, std::string_view name) {
    const std::string key(name);
    PyObject* cls = PyDict_GetItemString(ns.ptr(), key.c_str());  // borrowed
    if (!cls) throw std::logic_error(key + " is not published");
    return cls;
}

}  // namespace

void register_shared_state_pickling(nb::handle cls, SharedPickleFields fields,
                                    PickleFactory factory) {
    registrations().push_back({cls, std::move(fields), std::move(factory)});
}

void setup_pickling(nb::module_& m) {
    state().pickling_restorers = nb::list();
    nb::dict ns = nb::borrow<nb::dict>(m.attr("__dict__"));
    const PicklingNames names;
    const nb::object object_reduce_ex =
        nb::borrow(reinterpret_cast<PyObject*>(&PyBaseObject_Type)).attr(names.reduce_ex);
    for (std::string_view name : kRefused) {
        nb::handle cls = published_class(ns, name);
        if (uses_default_pickling(cls, object_reduce_ex, names))
            apply_refusal(cls, name, "the class has no default reduction", names);
    }
    FieldTables tables;
    for (std::string_view name : kStatePickled)
        apply_state(m, published_class(ns, name), name, object_reduce_ex, names, tables);
    registrations().clear();
}

}  // namespace nivradb
