/*
 * Helpers that other parts of the driver call to read module attributes, raise the package's
 * Python errors and convert or test Python values. Driver errors go through call_raiser, which
 * looks up the errors module at that moment, so init_driver must have bound it first. Failures
 * surface as nb::python_error: a C API call that fails has already set the Python error, and the
 * throw carries it up. The class references that init_driver stores in the module state serve type
 * tests here and elsewhere.
 */
#include "impl/utils.hpp"

#include "impl/instance_checks.hpp"
#include "impl/module_state.hpp"
#include "impl/process_watch.hpp"

namespace nivradb {

nb::object module_attr(const char* name) {
    nb::handle module = state().module;
    PyObject* dict = PyModule_GetDict(module.ptr());
    PyObject* value = PyDict_GetItemString(dict, name);  // borrowed
    // This lookup clears errors of its own, so null can only be reported as a missing name; the
    // InternedName overload can tell the two apart.
    if (!value) {
        PyErr_Format(PyExc_NameError, "name '%.200s' is not defined", name);
        throw nb::python_error();
    }
    // The dict owns the value; taking a reference here keeps it alive if the name is rebound
    // later.
    return nb::borrow(value);
}

// Only the pointer to the text is stored, so the text must live as long as this object, as a
// string literal does.
InternedName::InternedName(const char* text) : obj_(PyUnicode_InternFromString(text)), text_(text) {
    if (!obj_) throw nb::python_error();
}

nb::object module_attr(const InternedName& name) {
    PyObject* dict = PyModule_GetDict(state().module.ptr());
    PyObject* value = PyDict_GetItemWithError(dict, name.ptr());  // borrowed
    if (!value) {
        // Null with an error set means the lookup itself failed, and that error passes on
        // unchanged. Null without one means the name is absent.
        if (PyErr_Occurred()) throw nb::python_error();
        PyErr_Format(PyExc_NameError, "name '%.200s' is not defined", name.text());
        throw nb::python_error();
    }
    return nb::borrow(value);
}

nb::tuple snapshot(nb::handle sequence) {
    if (PyTuple_Check(sequence.ptr())) return nb::borrow<nb::tuple>(sequence);
    PyObject* items = PySequence_Tuple(sequence.ptr());
    if (!items) throw nb::python_error();
    return nb::steal<nb::tuple>(items);
}

namespace {

// The error code is looked up by name on the errors module, so a misspelt code surfaces as
// AttributeError before the raiser runs. The details become keyword arguments of the Python
// function.
[[noreturn]] void call_raiser(const char* raiser, const char* code, ErrorDetails details) {
    nb::object errors = module_attr("errors");
    nb::object code_value = errors.attr(code);
    nb::dict kwargs;
    for (const auto& [key, value] : details) kwargs[key] = value;
    // The package's Python code: every error the core raises runs it.
    call_foreign(errors.attr(raiser), nb::make_tuple(code_value), kwargs, ExitWait::none);
    // Reached only if the Python raiser returns. Control must not leave a noreturn function, so
    // this becomes a SystemError.
    PyErr_Format(PyExc_SystemError, "errors.%s(%s) returned instead of raising", raiser, code);
    throw nb::python_error();
}

}  // namespace

void raise_error(const char* code, ErrorDetails details) {
    call_raiser("raise_error", code, details);
}

nb::object shown_text(nb::handle text, bool quoted) {
    nb::object show = module_attr("errors").attr("shown_text");
    if (!quoted) return call_foreign(show, {text}, ExitWait::none);
    nb::dict keywords;
    keywords["quoted"] = true;
    return call_foreign(show, nb::make_tuple(text), keywords, ExitWait::none);
}

void raise_err(const char* code, ErrorDetails details) {
    call_raiser("_raise_err", code, details);
}

bool runs_into_next_piece(nb::handle value) {
    if (!PyUnicode_Check(value.ptr())) return false;
    // The search gives -1 for no match and -2 for an error, so index 0 counts as found: "=abc"
    // yields true, "abc" false.
    const Py_ssize_t at = PyUnicode_FindChar(value.ptr(), U'=', 0, PY_SSIZE_T_MAX, 1);
    if (at == -2) throw nb::python_error();
    return at >= 0;
}

bool is_lost_session_error(const nb::python_error& error) noexcept {
    // Tested first because it needs nothing from the package, so socket errors are recognised even
    // when the module lookups below would fail.
    if (error.matches(PyExc_OSError)) return true;
    try {
        const nb::object exceptions = module_attr("exceptions");
        return error.matches(exceptions.attr("OperationalError")) ||
               error.matches(exceptions.attr("InterfaceError"));
    } catch (const std::exception&) {
        // The package's classes are gone only while the interpreter shuts down, when a
        // session that fails to end has no one left to tell.
        return true;
    }
}

void raise_error_from(const nb::python_error& cause, const char* code, ErrorDetails details) {
    try {
        // Building the error runs Python code that may itself fail; whatever Python error comes
        // out gets the cause attached.
        raise_error(code, details);
    } catch (nb::python_error& raised) {
        PyObject* error = raised.value().ptr();
        // Both links: __cause__ for the traceback's "direct cause", __context__ as a raise
        // inside the handling of `cause` would have it.
        PyException_SetCause(error, Py_NewRef(cause.value().ptr()));
        // Both setters steal a reference, so each call is given a new one of its own.
        PyException_SetContext(error, Py_NewRef(cause.value().ptr()));
        throw;
    }
}

void raise_undecodable_text(const nb::python_error& cause, nb::handle what,
                            std::string_view encoding) {
    raise_error_from(cause, "ERR_UNDECODABLE_TEXT",
                     {{"what", nb::borrow(what)},
                      {"encoding", nb::str(encoding.data(), encoding.size())},
                      {"error", nb::str(cause.value())}});
}

void raise_unencodable_text(std::string_view encoding) {
    // Takes over the Python error currently set, so a caller must arrive here with one pending.
    nb::python_error error;
    if (!error.matches(PyExc_UnicodeEncodeError)) throw error;
    raise_error_from(error, "ERR_UNENCODABLE_TEXT",
                     {{"encoding", nb::str(encoding.data(), encoding.size())},
                      {"error", nb::str(error.value())}});
}

nb::object integer_conversion(nb::handle value) {
    if (PyLong_Check(value.ptr())) return nb::borrow(value);
    PyNumberMethods* methods = Py_TYPE(value.ptr())->tp_as_number;
    unaryfunc convert = nullptr;
    // The slots are called directly, so text is not parsed: a str has neither slot, and "12" ends
    // in TypeError. A type with both slots uses nb_int.
    if (methods) convert = methods->nb_int ? methods->nb_int : methods->nb_index;
    if (!convert) {
        PyErr_SetString(PyExc_TypeError, "an integer is required");
        throw nb::python_error();
    }
    nb::object number = nb::steal(convert(value.ptr()));
    if (!number) throw nb::python_error();
    // A slot called directly may return any object, so the result is checked before callers treat
    // it as an int.
    if (!PyLong_Check(number.ptr())) {
        PyErr_SetString(PyExc_TypeError, "an integer is required");
        throw nb::python_error();
    }
    return number;
}

std::uint64_t to_uint64(nb::handle value) {
    nb::object number = integer_conversion(value);
    // Tested after conversion, so -0.5 becomes 0 and passes, while -1 gets this message instead of
    // the interpreter's own.
    if (PyObject_RichCompareBool(number.ptr(), nb::int_(0).ptr(), Py_LT) == 1) {
        PyErr_SetString(PyExc_OverflowError, "can't convert negative value to uint64_t");
        throw nb::python_error();
    }
    const unsigned long long v = PyLong_AsUnsignedLongLong(number.ptr());
    // The largest value, 2^64 - 1, equals the failure marker; only a pending error tells them
    // apart.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw nb::python_error();
    return v;
}

std::uint32_t to_uint32(nb::handle value) {
    nb::object number = integer_conversion(value);
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    // Out of range, v is -1 whatever the sign, so v counts only when overflow is 0. For 2^70,
    // overflow is 1 and v is -1: this test must not take it for negative, and the next one reports
    // it as too large.
    if (overflow < 0 || (overflow == 0 && v < 0)) {
        PyErr_SetString(PyExc_OverflowError, "can't convert negative value to uint32_t");
        throw nb::python_error();
    }
    // 4294967295 passes and 4294967296 does not, so the cast below loses nothing.
    if (overflow > 0 || v > 0xFFFFFFFFLL) {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to uint32_t");
        throw nb::python_error();
    }
    return static_cast<std::uint32_t>(v);
}

void raise_expected_type(nb::handle value, const char* expected) {
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", expected,
                 Py_TYPE(value.ptr())->tp_name);
    throw nb::python_error();
}

void raise_expecting_var(const char* kind, nb::handle handler, nb::handle result) {
    // A function or method shows its qualified name; any other callable its class's name.
    nb::object name = nb::getattr(handler, "__qualname__", nb::none());
    if (!PyUnicode_Check(name.ptr()))
        name = checked(PyUnicode_FromString(Py_TYPE(handler.ptr())->tp_name));
    // %U takes a str object, which is why the name was replaced above when __qualname__ was
    // missing or not text.
    nb::object which = checked(PyUnicode_FromFormat("the %s type handler %U", kind, name.ptr()));
    nb::object returned = checked(PyUnicode_FromString(Py_TYPE(result.ptr())->tp_name));
    raise_error("ERR_EXPECTING_VAR", {{"handler", which}, {"returned_type", returned}});
}

void check_type_or_none(nb::handle value, const char* expected) {
    // The match is exact: a class whose metaclass is a subclass of type is refused, with the
    // metaclass named in the message.
    if (value.is_none() || Py_TYPE(value.ptr()) == &PyType_Type) return;
    raise_expected_type(value, expected);
}

}  // namespace nivradb

#include "impl/bindings.hpp"

namespace nivradb {

namespace {

// Binds the package's Python layer: its errors and exceptions modules and the classes
// the core uses for type tests and result objects.
void init_driver(nb::handle package) {
    nb::handle module = state().module;
    ModuleState& st = state();
    // Bound before the class checks; raise_error and is_lost_session_error read these two
    // attributes at each call.
    module.attr("errors") = package.attr("errors");
    module.attr("exceptions") = package.attr("exceptions");
    const std::pair<const char*, nb::object*> refs[] = {
        {"Cursor", &st.py_type_cursor},          {"ColumnMetaData", &st.py_type_fetchinfo},
        {"IntervalYM", &st.py_type_interval_ym}, {"LOB", &st.py_type_lob},
        {"AsyncLOB", &st.py_type_asynclob},      {"Var", &st.py_type_var},
    };
    // References are stored one at a time, so a failure partway leaves the earlier ones replaced.
    // None is accepted and stored as it is.
    for (const auto& [name, ref] : refs) {
        nb::object value = package.attr(name);
        check_type_or_none(value, "type");
        *ref = std::move(value);
    }
}

}  // namespace

void setup_init_driver(nb::module_& m) {
    m.def("init_driver", &init_driver, nb::arg("package"));
}

nb::object type_name_of(nb::handle value) {
    // Gives the bare class name, whereas tp_name, used in the TypeErrors above, can carry a module
    // prefix.
    return nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr()))).attr("__name__");
}

bool is_integral(nb::handle value) {
    // numbers.Integral is read at every call, like any lookup of the numbers module would be.
    return PyLong_Check(value.ptr()) ||
           is_instance_of(value, module_attr("numbers").attr("Integral"));
}

nb::object index_of(nb::handle value) {
    // An int, or an int subclass's value as a plain int: read in C, no method runs.
    if (PyLong_Check(value.ptr())) return checked(PyNumber_Index(value.ptr()));
    return index_foreign(value);
}

bool is_number(nb::handle value) {
    // Decimal needs its own test because it is not registered as numbers.Integral. The integral
    // test comes last, as it may have to look up the numbers module.
    return PyFloat_Check(value.ptr()) || is_instance_of(value, state().py_type_decimal) ||
           is_integral(value);
}

}  // namespace nivradb
