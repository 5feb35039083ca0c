#include "impl/module/exceptions.hpp"

#include "impl/bindings.hpp"
#include "impl/module_state.hpp"
#include "impl/process_watch.hpp"

namespace nivradb {
namespace {

constexpr const char* kUnknownCodeWithMessage = "Unknown error code for (%s).";
constexpr const char* kUnknownCode = "Unknown error code.";

// Runs `step`; on any Python error clears it and returns a null object.
template <typename F>
nb::object quietly(F step) {
    try {
        return step();
    } catch (nb::python_error&) {
        return nb::object();
    } catch (nb::builtin_exception&) {
        return nb::object();
    }
}

// ERR_MSG_FORMAT.get(code, fallback), looked up by name at this moment. A table that is
// missing or has no usable get() counts as not holding the code.
nb::object catalogue_entry(nb::handle err_code, const char* fallback) {
    nb::object entry = quietly([&]() -> nb::object {
        PyObject* dict = PyModule_GetDict(state().module.ptr());
        PyObject* table = PyDict_GetItemString(dict, "ERR_MSG_FORMAT");
        if (!table) return nb::object();
        return call_foreign_method(nb::borrow(table), "get", {err_code, nb::str(fallback)},
                                   ExitWait::none);
    });
    return entry ? entry : nb::object(nb::str(fallback));
}

nb::str as_text(nb::handle value) {
    nb::object text = quietly([&] { return nb::object(nb::str(value)); });
    if (text) return nb::borrow<nb::str>(text);
    text = quietly([&] { return nb::object(nb::repr(value)); });
    return text ? nb::borrow<nb::str>(text) : nb::str("?");
}

nb::str concat(nb::handle a, nb::handle b) {
    PyObject* joined = PyUnicode_Concat(a.ptr(), b.ptr());
    if (!joined) throw nb::python_error();
    return nb::steal<nb::str>(joined);
}

}  // namespace

nb::str server_error_line(nb::handle err_code, nb::handle message) {
    nb::str text = concat(concat(nb::str("ERROR: "), as_text(err_code)), nb::str(": "));
    return concat(text, as_text(message));
}

nb::str server_error_text(nb::handle err_code, nb::handle msg) {
    return server_error_line(err_code, server_error_message(err_code, msg));
}

nb::str server_error_message(nb::handle err_code, nb::handle msg) {
    nb::object message;
    const int has_message = PyObject_IsTrue(msg.ptr());
    if (has_message < 0) PyErr_Clear();
    if (has_message > 0) {
        // The message fills a template only where its one conversion is "%s": the message
        // goes in as text, so a template with no conversion, with several, or with one that
        // needs a number ("%d", "%06x", "%.0lf"), or with one Python's %-formatting does not
        // know ("%lld", "%D"), fails to format and is shown as stored. Formatting errors are
        // never passed on: taking the text of a server error must not raise.
        nb::object tmpl = catalogue_entry(err_code, kUnknownCodeWithMessage);
        message = quietly([&]() -> nb::object {
            nb::object text = nb::str(msg);
            if (!PyUnicode_Check(tmpl.ptr())) return nb::object();
            PyObject* filled = PyUnicode_Format(tmpl.ptr(), nb::make_tuple(text).ptr());
            if (!filled) throw nb::python_error();
            return nb::steal(filled);
        });
    }
    if (!message) {
        message = catalogue_entry(err_code, kUnknownCode);
        // Without a message, a template that takes one is filled with the empty text: a
        // placeholder such as "%s" is never shown to the reader as if it were the text.
        if (has_message == 0) {
            nb::object filled = quietly([&]() -> nb::object {
                if (!PyUnicode_Check(message.ptr())) return nb::object();
                PyObject* out = PyUnicode_Format(message.ptr(), nb::make_tuple(nb::str("")).ptr());
                if (!out) throw nb::python_error();
                return nb::steal(out);
            });
            if (filled) message = filled;
        }
    }
    return as_text(message);
}

void setup_sql_exception(nb::module_& m) {
    nb::object cls =
        nb::steal(PyErr_NewException("nivradb.driver.SQLException", PyExc_Exception, nullptr));
    if (!cls) throw nb::python_error();
    cls.attr("__init__") = nb::cpp_function(
        [](nb::handle self, nb::handle err_code, nb::handle msg, nb::handle isam_code,
           nb::handle offset) {
            // The base initialiser runs without arguments, so the exception's args is ().
            nb::object base_init =
                nb::borrow(reinterpret_cast<PyObject*>(PyExc_Exception)).attr("__init__");
            call_foreign(base_init, {self}, ExitWait::none);
            self.attr("err_code") = err_code;
            self.attr("msg") = msg;
            self.attr("isam_code") = isam_code;
            self.attr("offset") = offset;
        },
        nb::is_method(), nb::scope(cls), nb::name("__init__"), nb::arg("err_code").none(),
        nb::arg("msg").none(), nb::arg("isam_code").none(), nb::arg("offset").none());
    cls.attr("__str__") = nb::cpp_function(
        [](nb::handle self) -> nb::str {
            nb::object err_code = quietly([&] { return nb::object(self.attr("err_code")); });
            nb::object msg = quietly([&] { return nb::object(self.attr("msg")); });
            return server_error_text(err_code ? err_code : nb::none(), msg ? msg : nb::str(""));
        },
        nb::is_method(), nb::scope(cls), nb::name("__str__"));
    m.attr("SQLException") = cls;
}

}  // namespace nivradb
