#include "impl/wire/sqli_trace.hpp"

#include <algorithm>
#include <cstdio>
#include <string>

#include "impl/bindings.hpp"
#include "impl/instance_checks.hpp"
#include "impl/module_state.hpp"
#include "impl/process_watch.hpp"
#include "impl/utils.hpp"

namespace nivradb {

namespace {

constexpr std::size_t kDumpBytesPerLine = 16;
constexpr std::size_t kDumpRuleWidth = 56;
constexpr const char* kRecordFormat = "%(asctime)s\n%(message)s";
constexpr const char* kSendHeader = "C->S\n    ";
constexpr const char* kRecvHeader = "S->C\n    ";
constexpr const char* kTokenSeparator = "\n    ";
constexpr const char* kSendDataHeader = "SEND >>>>\n";
constexpr const char* kRecvDataHeader = "RECV >>>>\n";

}  // namespace

std::string hex_dump_text(ByteView data) {
    static constexpr char kDigits[] = "0123456789abcdef";
    const std::string rule(kDumpRuleWidth, '=');
    std::string out = rule;
    out += '\n';
    for (std::size_t offset = 0; offset < data.size(); offset += kDumpBytesPerLine) {
        if (offset) out += '\n';
        char head[32];
        const int n = std::snprintf(head, sizeof head, "%06zx: ", offset);
        out.append(head, static_cast<std::size_t>(n));
        const std::size_t end = std::min(data.size(), offset + kDumpBytesPerLine);
        std::size_t width = 0;
        for (std::size_t i = offset; i < end; ++i) {
            if (i != offset) {
                out += ' ';
                ++width;
            }
            const auto byte = std::to_integer<unsigned>(data[i]);
            out += kDigits[byte >> 4];
            out += kDigits[byte & 0xf];
            width += 2;
        }
        out.append(3 * kDumpBytesPerLine - width, ' ');
    }
    out += '\n';
    out += rule;
    return out;
}

namespace {

// The bytes of a bytes object; any other type raises TypeError "Expected bytes, got <type>".
ByteView expect_bytes(nb::handle data) {
    if (!PyBytes_Check(data.ptr())) {
        PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "bytes",
                     Py_TYPE(data.ptr())->tp_name);
        throw nb::python_error();
    }
    return {reinterpret_cast<const std::byte*>(PyBytes_AS_STRING(data.ptr())),
            static_cast<std::size_t>(PyBytes_GET_SIZE(data.ptr()))};
}

// One record: the header, then the text form of every element joined by four-space lines.
void log_token_list(nb::handle self, nb::handle sqlis, const char* header) {
    nb::object debug = self.attr("logger").attr("debug");
    // The elements as they are now, each held by the snapshot: a text form that changes
    // the list cannot pull an element away while it is being formatted.
    const nb::tuple items = snapshot(sqlis);
    const Py_ssize_t count = PyTuple_GET_SIZE(items.ptr());
    nb::object texts = nb::steal(PyList_New(count));
    if (!texts.is_valid()) throw nb::python_error();
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* item = PyTuple_GET_ITEM(items.ptr(), i);
        PyObject* text = PyUnicode_Check(item) ? (Py_INCREF(item), item) : PyObject_Str(item);
        if (!text) throw nb::python_error();
        PyList_SET_ITEM(texts.ptr(), i, text);
    }
    nb::object joined = nb::steal(PyUnicode_Join(nb::str(kTokenSeparator).ptr(), texts.ptr()));
    if (!joined.is_valid()) throw nb::python_error();
    nb::object message = nb::steal(PyUnicode_Concat(nb::str(header).ptr(), joined.ptr()));
    if (!message.is_valid()) throw nb::python_error();
    // A handler's write (the trace file's own) lets go of the interpreter lock.
    call_foreign(debug, {message}, ExitWait::none);
}

// One record: the header and the dump of at most 320 bytes, the rest counted.
void log_packet(nb::handle self, nb::handle data, const char* header) {
    // A value without a length fails the length test first, with the interpreter's text.
    if (PyObject_Length(data.ptr()) < 0) throw nb::python_error();
    const ByteView bytes = expect_bytes(data);
    nb::object debug = self.attr("logger").attr("debug");
    std::string message = header;
    message += hex_dump_text(bytes.first(std::min(bytes.size(), kTraceDumpLimit)));
    if (bytes.size() > kTraceDumpLimit)
        message += "\n<hidden data " + std::to_string(bytes.size() - kTraceDumpLimit) + " bytes>";
    call_foreign(debug, {make_str(message)}, ExitWait::none);
}

void trace_init(nb::handle self) {
    nb::object logging = module_attr("logging");
    self.attr("disabled") = true;
    nb::object logger =
        call_foreign(logging.attr("getLogger"), {module_attr("__name__")}, ExitWait::none);
    self.attr("logger") = logger;
    call_foreign_method(logger, "setLevel", {logging.attr("DEBUG")}, ExitWait::none);
    self.attr("formatter") =
        call_foreign(logging.attr("Formatter"), {nb::str(kRecordFormat)}, ExitWait::none);
    logger.attr("propagate") = false;
}

// Switches tracing on and writes every later record to `filename` too. A file that is
// traced already keeps one handler: the new one takes the old one's place and the old
// one is closed, so no record is written twice and no file stays open for nothing.
void trace_set_file(nb::handle self, nb::handle filename) {
    nb::object logger = self.attr("logger");
    self.attr("disabled") = false;
    logger.attr("disabled") = false;
    nb::object file_handler_type = module_attr("logging").attr("FileHandler");
    // Opening and closing the files let go of the interpreter lock.
    nb::object handler = call_foreign(file_handler_type, {filename}, ExitWait::none);
    call_foreign_method(handler, "setFormatter", {self.attr("formatter")}, ExitWait::none);
    nb::object path = handler.attr("baseFilename");
    nb::list replaced;
    for (nb::handle old : nb::list(logger.attr("handlers"))) {
        if (is_instance_of(old, file_handler_type) && old.attr("baseFilename").equal(path))
            replaced.append(old);
    }
    // Both take logging's lock, which another thread may hold.
    call_foreign_method(logger, "addHandler", {handler}, ExitWait::none);
    for (nb::handle old : replaced) {
        call_foreign_method(logger, "removeHandler", {old}, ExitWait::none);
        call_foreign_method(old, "close", ExitWait::none);
    }
}

// In a child made with os.fork(): the trace files belong to the parent. Their handlers
// leave the trace's logger, so that neither the child's records nor its exit (logging's
// flush of every handler) touch them: another thread of the parent may have held a
// file's buffer lock at the fork, and the child's flush would wait for it for ever. The
// file objects are kept for good, never flushed or closed: their finaliser would flush
// too. A TRACE_FILE given in the child opens a file of its own.
void drop_inherited_trace_files() {
    nb::object logger = nb::getattr(module_attr("sqli_trace"), "logger", nb::none());
    nb::object handlers = nb::getattr(logger, "handlers", nb::none());
    if (!PyList_Check(handlers.ptr())) return;
    const nb::object file_handler_type = module_attr("logging").attr("FileHandler");
    if (!PyType_Check(file_handler_type.ptr())) return;
    auto* file_handler = reinterpret_cast<PyTypeObject*>(file_handler_type.ptr());
    for (nb::handle handler : snapshot(handlers)) {
        if (!PyObject_TypeCheck(handler.ptr(), file_handler)) continue;
        nb::object stream = nb::getattr(handler, "stream", nb::none());
        stream.release();  // kept for good
        handler.attr("stream") = nb::none();
        call_foreign_method(logger, "removeHandler", {handler}, ExitWait::none);
    }
}

}  // namespace

nb::object sqli_trace() {
    static const InternedName kSqliTrace("sqli_trace");
    return module_attr(kSqliTrace);
}

namespace {

// The reading of the innermost TraceSwitchScope of this thread, or null outside any.
thread_local const bool* exchange_trace_switch = nullptr;

// The reading a scope that set `own` hands back when it ends. Scopes end in the reverse
// order of their start, unless coroutines of one thread (greenlets over a socket class of
// their own) run exchanges by turns: a scope that finds another scope's reading in place
// then drops every reading, so that none outlives its scope, and the switch is read afresh
// until the next scope begins.
void end_reading(const bool* own, const bool* outer) {
    exchange_trace_switch = exchange_trace_switch == own ? outer : nullptr;
}

constexpr bool kTraceOff = false;

// The switch as it is set now, by names kept once.
bool read_trace_switch() {
    static const InternedName kDisabled("disabled");
    const nb::object trace = sqli_trace();
    const nb::object disabled = nb::steal(PyObject_GetAttr(trace.ptr(), kDisabled.ptr()));
    if (!disabled.is_valid()) throw nb::python_error();
    const int truth = PyObject_IsTrue(disabled.ptr());
    if (truth < 0) throw nb::python_error();
    if (truth) return false;
    const auto& closing = state().destructor_close_threads;
    return std::find(closing.begin(), closing.end(), PyThread_get_thread_ident()) == closing.end();
}

}  // namespace

bool trace_enabled() {
    if (const bool* read = exchange_trace_switch) return *read;
    return read_trace_switch();
}

TraceSwitchScope::TraceSwitchScope()
    : outer_(exchange_trace_switch), enabled_(read_trace_switch()) {
    exchange_trace_switch = &enabled_;
}

TraceSwitchScope::~TraceSwitchScope() {
    end_reading(&enabled_, outer_);
}

DestructorCloseScope::DestructorCloseScope()
    : thread_(PyThread_get_thread_ident()), outer_switch_(exchange_trace_switch) {
    state().destructor_close_threads.push_back(thread_);
    // The destructor may run inside an exchange of this thread, whose reading said on.
    exchange_trace_switch = &kTraceOff;
}

DestructorCloseScope::~DestructorCloseScope() {
    auto& closing = state().destructor_close_threads;
    const auto it = std::find(closing.begin(), closing.end(), thread_);
    if (it != closing.end()) closing.erase(it);
    end_reading(&kTraceOff, outer_switch_);
}

bool packet_debug_requested() {
    nb::object environ = module_attr("os").attr("environ");
    const int found = PySequence_Contains(environ.ptr(), nb::str("PACKETDEBUG").ptr());
    if (found < 0) throw nb::python_error();
    return found == 1;
}

std::string hex_dump_text(nb::handle data) {
    if (data.is_none()) {
        PyErr_SetString(PyExc_TypeError, "'NoneType' object is not subscriptable");
        throw nb::python_error();
    }
    return hex_dump_text(expect_bytes(data));
}

nb::str convert_to_hex_dump(ByteView data) {
    return make_str(hex_dump_text(data));
}

nb::str convert_to_hex_dump(nb::handle data) {
    return make_str(hex_dump_text(data));
}

void trace_record(const char* method, nb::handle arg) {
    try {
        call_foreign_method(sqli_trace(), method, {arg}, ExitWait::none);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        report_unraisable(e, "writing the protocol trace");
    }
}

void trace_send(nb::handle sqlis) {
    trace_record("send", sqlis);
}

void trace_recv(nb::handle sqlis) {
    trace_record("recv", sqlis);
}

void setup_trace(nb::module_& m) {
    nb::dict ns;
    ns["__module__"] = m.attr("__name__");
    nb::object cls = nb::borrow(reinterpret_cast<PyObject*>(&PyType_Type))(
        "SqliTrace", nb::make_tuple(nb::borrow(reinterpret_cast<PyObject*>(&PyBaseObject_Type))),
        ns);
    auto method = [&cls](const char* name, auto&& func, auto... args) {
        cls.attr(name) = nb::cpp_function(std::forward<decltype(func)>(func), nb::scope(cls),
                                          nb::name(name), nb::is_method(), args...);
    };
    method("__init__", &trace_init);
    method("set_file", &trace_set_file, nb::arg("filename"));
    method(
        "send", [](nb::handle self, nb::handle sqlis) { log_token_list(self, sqlis, kSendHeader); },
        nb::arg("sqlis"));
    method(
        "recv", [](nb::handle self, nb::handle sqlis) { log_token_list(self, sqlis, kRecvHeader); },
        nb::arg("sqlis"));
    method(
        "send_data",
        [](nb::handle self, nb::handle data) { log_packet(self, data, kSendDataHeader); },
        nb::arg("data"));
    method(
        "recv_data",
        [](nb::handle self, nb::handle data) { log_packet(self, data, kRecvDataHeader); },
        nb::arg("data"));
    m.attr("SqliTrace") = cls;
    m.attr("sqli_trace") = cls();
    // After logging's own hook, which makes the handlers' locks anew in the child.
    call_with_keyword(m.attr("os").attr("register_at_fork"), "after_in_child",
                      nb::cpp_function(&drop_inherited_trace_files,
                                       nb::name("_drop_inherited_trace_files")));
}

}  // namespace nivradb
