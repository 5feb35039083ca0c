#include "impl/lob/lob.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "impl/connection/check_value.hpp"
#include "impl/connection/connection.hpp"
#include "impl/lob/temp_lob_scope.hpp"
#include "impl/message/lob_requests.hpp"
#include "impl/message/param_codec.hpp"
#include "impl/module/attributes.hpp"
#include "impl/module_state.hpp"
#include "impl/protocol/protocol.hpp"
#include "impl/sqli/lob_struct.hpp"
#include "impl/sqli/sqli.hpp"
#include "impl/sqltype/db_type.hpp"
#include "impl/utils.hpp"
#include "impl/var/conversions.hpp"

namespace nivradb {

namespace {

// Database types whose contents read back as text.
constexpr std::uint16_t kTextLobTypes[] = {DB_TYPE_NUM_CLOB, DB_TYPE_NUM_NCLOB, DB_TYPE_NUM_LONG};

// The codec of a handle's text: its client_locale, the driver's default without one.
std::string codec_of(const nb::object& locale) {
    return locale.is_none() ? std::string("utf-8") : nb::cast<std::string>(nb::str(locale));
}

// Runs one exchange on the protocol object taken at the start of the operation.
void exchange(const nb::object& protocol, nb::handle message) {
    if (protocol.is_none()) raise_error("ERR_CONNECTION_CLOSED");
    as_protocol(protocol).process_message(message);
}

// Item `index` of a routine's result list; a reply short of it is malformed.
nb::object result_item(const nb::object& results, Py_ssize_t index, const char* routine) {
    if (!PyList_Check(results.ptr()) || PyList_GET_SIZE(results.ptr()) <= index) {
        invalid_reply(std::string("the ") + routine + " routine returned too few results");
    }
    return nb::borrow(PyList_GET_ITEM(results.ptr(), index));
}

// What a reply's result value says the server answered with, for the message of an
// operation that was answered otherwise than it asks: every reply handler that sets the
// result leaves a value of its own kind.
std::string answer_kind(const nb::object& data) {
    PyObject* v = data.ptr();
    if (data.is_none()) return "no result at all";
    if (PyList_Check(v))
        return "a routine answer of " + std::to_string(PyList_GET_SIZE(v)) + " result(s)";
    if (PyTuple_Check(v)) return "a routine look-up answer";
    if (PyLong_Check(v)) return "a transaction-state answer";
    if (PyBytes_Check(v)) return "large-object data";
    return std::string("a result of type ") + Py_TYPE(v)->tp_name;
}

// The open descriptor a routine returned: an INTEGER that is not NULL and fits the 32 bits a
// descriptor travels in. Anything else is not what the routine returns.
std::uint32_t descriptor_result(const nb::object& results, Py_ssize_t index, const char* routine) {
    nb::object value = result_item(results, index, routine);
    const std::string what = std::string("the ") + routine + " routine returned ";
    if (value.is_none()) invalid_reply(what + "a NULL descriptor");
    if (!PyLong_CheckExact(value.ptr()))
        invalid_reply(what + "a descriptor of type " + Py_TYPE(value.ptr())->tp_name);
    int overflow = 0;
    const long long fd = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (fd == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow != 0 || fd < 0 || fd > static_cast<long long>(UINT32_MAX))
        invalid_reply(what + "the descriptor " + nb::cast<std::string>(nb::str(value)) +
                      ", which no descriptor is");
    return static_cast<std::uint32_t>(fd);
}

// The locator or status bytes a routine returned: a byte string, never NULL.
nb::object bytes_result(const nb::object& results, Py_ssize_t index, const char* routine,
                        const char* what) {
    nb::object value = result_item(results, index, routine);
    if (!PyBytes_Check(value.ptr()))
        invalid_reply(std::string("the ") + routine + " routine returned a " + what + " of type " +
                      Py_TYPE(value.ptr())->tp_name);
    return value;
}

// The status a routine returned (truncate's): an INTEGER, NULL allowed; a result of
// another type is not what the routine returns.
void check_status_result(const nb::object& results, const char* routine) {
    nb::object value = result_item(results, 0, routine);
    if (!value.is_none() && !PyLong_CheckExact(value.ptr()))
        invalid_reply(std::string("the ") + routine + " routine returned a status of type " +
                      Py_TYPE(value.ptr())->tp_name);
}

// An offset of the Python level (counting from 1) that a transfer can carry as offset - 1.
void check_offset(std::uint64_t offset) {
    if (offset < 1 || offset > kLobMaxOffset) {
        raise_error("ERR_LOB_OFFSET_OUT_OF_RANGE",
                    {{"offset", nb::int_(offset)}, {"limit", nb::int_(kLobMaxOffset)}});
    }
}

void check_transfer_size(std::uint64_t size) {
    if (size > kLobMaxAmount) {
        raise_error("ERR_LOB_TOO_LARGE",
                    {{"size", nb::int_(size)}, {"limit", nb::int_(kLobMaxAmount)}});
    }
}

// The routine handle of a look-up answer: the server's unsigned 32 bits, carried by the
// call request as the same 32 bits.
std::int32_t routine_handle(nb::handle value) {
    const std::uint32_t bits = arg_uint32(value);
    return static_cast<std::int32_t>(bits);
}

// The bytes a write sends and how many: a file is measured from its current position to
// its end (its pieces are read from there); a binary stream without a file mode
// (io.BytesIO) is read now, from its position to its end, as execute reads one it binds;
// text is encoded once, up front.
struct WriteSource {
    nb::object file = nb::none();
    nb::object data = nb::none();
    std::uint64_t total = 0;
};

WriteSource write_source(nb::handle value, const nb::object& locale) {
    WriteSource source;
    PyObject* v = value.ptr();
    if (is_modeless_binary_stream(value)) {
        source.data = read_stream_bytes(value);
    } else if (is_rb_file(value)) {
        nb::object fd = call_foreign_method(value, "fileno", ExitWait::none);
        nb::object stat = call_foreign_method(module_attr("os"), "fstat", {fd}, ExitWait::none);
        const std::uint64_t end = arg_uint64(stat.attr("st_size"));
        const std::uint64_t position =
            arg_uint64(call_foreign_method(value, "tell", ExitWait::none));
        source.file = nb::borrow(value);
        source.total = end > position ? end - position : 0;
    } else if (PyUnicode_Check(v)) {
        const std::string codec = codec_of(locale);
        nb::object encoded = nb::steal(encoded_or_null(v, codec.c_str(), "strict"));
        if (!encoded.is_valid()) raise_unencodable_text(codec);
        source.data = std::move(encoded);
    } else if (PyBytes_Check(v)) {
        source.data = PyBytes_CheckExact(v) ? nb::borrow(value) : nb::steal(PyBytes_FromObject(v));
        if (!source.data.is_valid()) throw nb::python_error();
    } else {
        raise_error(
            "ERR_UNSUPPORTED_PYTHON_TYPE_FOR_DB_TYPE",
            {{"py_type_name",
              nb::str(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(v))).attr("__name__"))},
             {"db_type_name", nb::str("LOB")}});
    }
    if (!source.data.is_none())
        source.total = static_cast<std::uint64_t>(PyBytes_GET_SIZE(source.data.ptr()));
    return source;
}

// The package's LOB object for a handle, or its AsyncLOB with the connection's loop.
nb::object package_lob(const CyConnection& conn, nb::handle lob, bool as_async) {
    const ModuleState& st = state();
    if (!as_async)
        return call_foreign_method(st.py_type_lob, "_create_with_cyobj", {lob}, ExitWait::none);
    nb::object value =
        call_foreign_method(st.py_type_asynclob, "_create_with_cyobj", {lob}, ExitWait::none);
    value.attr("_loop") = conn.loop;
    return value;
}

}  // namespace

CyConnection& CyLob::connection() const {
    if (conn_impl.is_none()) raise_error("ERR_LOB_NO_CONNECTION");
    return as_connection(conn_impl);
}

template <typename Prepare>
nb::object CyLob::call_routine(const char* signature, const char* routine, nb::handle request_class,
                               Prepare&& prepare) {
    CyConnection& conn = connection();
    const nb::object protocol = conn.protocol_obj;

    nb::object lookup = conn.create_message(nb::type<GetRoutineMessage>());
    as_message(lookup).routine_name = nb::bytes(signature);
    exchange(protocol, lookup);
    const nb::object found = as_message(lookup).data;
    if (!PyTuple_Check(found.ptr()) || PyTuple_GET_SIZE(found.ptr()) != 2)
        invalid_reply(std::string("no routine in the answer to the look-up of ") + signature);
    nb::handle dbname = PyTuple_GET_ITEM(found.ptr(), 0);
    nb::handle handle = PyTuple_GET_ITEM(found.ptr(), 1);

    nb::object call = conn.create_message(request_class);
    Message& message = as_message(call);
    message.dbname = bytes_or_none(dbname);
    message.handle = routine_handle(handle);
    prepare(message);
    exchange(protocol, call);
    // A routine call is answered with its results; any other answer leaves the object's
    // state unknown and is a malformed reply.
    if (!PyList_Check(message.data.ptr()))
        invalid_reply(std::string("the ") + routine + " routine call was answered with " +
                      answer_kind(message.data) + " instead of its results");
    return message.data;
}

void CyLob::create_temp() {
    nb::object results = call_routine(kLoCreateSignature, "create",
                                      nb::type<ExfpRoutineCreateMessage>(), [](Message&) {});
    nb::object made = bytes_result(results, 0, "create", "locator");
    lo_fd = descriptor_result(results, 1, "create");
    locator = std::move(made);
    is_opened = true;
}

void CyLob::open() {
    connection();
    if (is_opened) raise_error("ERR_LOB_ALREADY_OPEN");
    nb::object results = call_routine(kLoOpenSignature, "open", nb::type<ExfpRoutineOpenMessage>(),
                                      [this](Message& m) {
                                          m.lob_open_type = kDefaultLobOpenType;
                                          m.blob_locator = locator;
                                      });
    lo_fd = descriptor_result(results, 0, "open");
    is_opened = true;
}

void CyLob::open_if_closed() {
    if (!is_opened) open();
}

void CyLob::close() {
    connection();
    if (!is_opened) raise_error("ERR_LOB_ALREADY_CLOSE");
    call_routine(kLoCloseSignature, "close", nb::type<ExfpRoutineCloseMessage>(),
                 [this](Message& m) { m.lo_fd = static_cast<std::int32_t>(lo_fd); });
    is_opened = false;
}

std::uint64_t CyLob::get_size() {
    connection();
    open_if_closed();
    nb::object results =
        call_routine(kLoStatSignature, "stat", nb::type<ExfpRoutineStatMessage>(),
                     [this](Message& m) { m.lo_fd = static_cast<std::int32_t>(lo_fd); });
    const LOBStat stat = LOBStat::from_reply(bytes_result(results, 0, "stat", "status"));
    has_metadata = true;
    size = stat.size;
    return size;
}

void CyLob::trim(nb::handle new_size_arg) {
    const std::uint64_t new_size = to_uint64(new_size_arg);
    connection();
    // A handle that is not open has no descriptor to send: it is opened first.
    open_if_closed();
    nb::object results =
        call_routine(kLoTruncateSignature, "truncate", nb::type<ExfpRoutineTruncateMessage>(),
                     [this, new_size](Message& m) {
                         m.lo_fd = static_cast<std::int32_t>(lo_fd);
                         m.new_size = new_size;
                     });
    has_metadata = false;
    check_status_result(results, "truncate");
}

nb::object CyLob::read(nb::handle offset_arg, nb::handle amount_arg) {
    const std::uint64_t offset = to_uint64(offset_arg);
    const std::uint64_t amount = to_uint64(amount_arg);
    CyConnection& conn = connection();
    if (dbtype.is_none()) raise_error("ERR_LOB_NO_TYPE");
    const std::uint16_t type_num = as_db_type(dbtype).num;
    check_offset(offset);
    const nb::object protocol = conn.protocol_obj;

    open_if_closed();
    get_size();
    const std::uint64_t total = std::min(amount, size);
    check_transfer_size(total);

    nb::object transfer = conn.create_message(nb::type<LargeObjectTransferMessage>());
    Message& message = as_message(transfer);
    message.optype = kLoDataOpRead;
    message.offset = static_cast<std::int32_t>(static_cast<std::uint32_t>(offset - 1));
    message.lo_fd = static_cast<std::int32_t>(lo_fd);
    message.chunk_size = kLobChunkSize;
    message.total_size = total;
    auto& read = nb::cast<LargeObjectTransferMessage&>(transfer);
    read.object_size = size;
    exchange(protocol, transfer);

    // Only the data pieces of a read answer set bytes; another token's result is no data.
    if (!message.data.is_none() && !PyBytes_CheckExact(message.data.ptr()))
        invalid_reply("a large-object read was answered with " + answer_kind(message.data) +
                      " instead of its data");
    // The size was asked just before: the answer brings what the object holds of the
    // range, or less when another session trimmed it since.
    nb::object data = read.read_data();
    if (std::find(std::begin(kTextLobTypes), std::end(kTextLobTypes), type_num) ==
        std::end(kTextLobTypes)) {
        return data;
    }
    const std::string codec = codec_of(client_locale);
    const ByteView bytes = field_bytes(data);
    nb::object text =
        nb::steal(decoded_or_null(reinterpret_cast<const char*>(bytes.data()),
                                  static_cast<Py_ssize_t>(bytes.size()), codec.c_str(), "strict"));
    if (!text.is_valid()) {
        nb::python_error error;
        // The bytes arrived whole (a range that cuts a character, or contents that are not
        // text in the locale): the session goes on.
        if (error.matches(PyExc_UnicodeDecodeError))
            raise_undecodable_text(error, nb::str("the large object's contents"), codec);
        throw error;
    }
    return text;
}

void CyLob::write(nb::handle value, nb::handle offset_arg) {
    const std::uint64_t offset = to_uint64(offset_arg);
    CyConnection& conn = connection();
    check_offset(offset);
    // The value is examined (and text encoded, a file measured) before anything is sent.
    WriteSource source = write_source(value, client_locale);
    check_transfer_size(source.total);
    const nb::object protocol = conn.protocol_obj;

    open_if_closed();
    nb::object transfer = conn.create_message(nb::type<LargeObjectTransferMessage>());
    auto& message = nb::cast<LargeObjectTransferMessage&>(transfer);
    message.optype = kLoDataOpWriteStream;
    message.offset = static_cast<std::int32_t>(static_cast<std::uint32_t>(offset - 1));
    message.lo_fd = static_cast<std::int32_t>(lo_fd);
    message.total_size = source.total;
    message.chunk_size = kLobChunkSize;
    message.send_file = source.file;
    message.send_data = source.data;
    exchange(protocol, transfer);
    has_metadata = false;
    // A write returns nothing: an answer that carries a result is not one to a write.
    if (!message.data.is_none())
        invalid_reply("a large-object write was answered with " + answer_kind(message.data) +
                      ", where it returns nothing");
}

// ---- Free functions ----

CyLob& as_lob(nb::handle obj) {
    CyLob* lob = nullptr;
    if (!nb::try_cast<CyLob*>(obj, lob) || !lob) raise_cannot_convert(obj, "nivradb.driver.CyLob");
    return *lob;
}

nb::object create_lob_impl(nb::handle connection, nb::handle dbtype, nb::handle locator) {
    nb::object obj = nb::cast(new CyLob(), nb::rv_policy::take_ownership);
    CyLob& lob = nb::cast<CyLob&>(obj);
    lob.conn_impl = nb::borrow(connection);
    lob.dbtype = nb::borrow(dbtype);
    lob.locator = nb::borrow(locator);
    return obj;
}

nb::object lob_column_value(nb::handle connection, nb::handle column_type, nb::object locator,
                            nb::handle var_dbtype) {
    if (!PyBytes_CheckExact(locator.ptr())) {
        PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "bytes",
                     Py_TYPE(locator.ptr())->tp_name);
        throw nb::python_error();
    }
    CyConnection& conn = as_connection(connection);
    nb::object lob = create_lob_impl(connection, column_type, locator);
    as_lob(lob).client_locale = conn.client_locale;
    const bool is_long = as_db_type(column_type).num == DB_TYPE_NUM_LONG;
    // A LONG value is read here, which an AsyncLOB could only do as a coroutine.
    const bool as_async = conn.is_async && !is_long && !var_dbtype.is_none() &&
                          as_db_type(var_dbtype).internal_type == INTERNAL_TYPE_LOB;
    nb::object value = package_lob(conn, lob, as_async);
    if (!is_long) return value;
    nb::object content = call_foreign_method(value, "read", ExitWait::none);
    call_foreign_method(value, "close", ExitWait::none);
    return content;
}

nb::object create_temp_lob_with_value(nb::handle connection, nb::handle dbtype, nb::handle value) {
    CyConnection& conn = as_connection(connection);
    nb::object obj = create_lob_impl(connection, dbtype, nb::none());
    CyLob& lob = nb::cast<CyLob&>(obj);
    lob.client_locale = conn.client_locale;
    lob.create_temp();
    try {
        lob.write(value, nb::int_(1));
    } catch (const std::exception&) {
        nb::list made;
        made.append(obj);
        discard_temp_lobs(made);
        throw;
    }
    return obj;
}

TempLob make_bind_temp_lob(nb::handle connection, nb::handle dbtype, nb::handle value) {
    nb::object lob = create_temp_lob_with_value(connection, dbtype, value);
    nb::object locator = as_lob(lob).locator;
    return TempLob{std::move(lob), std::move(locator)};
}

namespace {

class LobValueBinder final : public TempLobBinder {
public:
    nb::object bind_value(nb::handle connection, nb::handle dbtype,
                          nb::handle value) const override {
        nb::object lob = create_temp_lob_with_value(connection, dbtype, value);
        collect_temp_lob(lob);
        return wrap_lob(connection, lob);
    }
};

}  // namespace

const TempLobBinder& temp_lob_binder() {
    static const LobValueBinder binder;
    return binder;
}

nb::object wrap_lob(nb::handle connection, nb::handle lob) {
    as_lob(lob);
    CyConnection& conn = as_connection(connection);
    return package_lob(conn, lob, conn.is_async);
}

nb::object lob_locator(nb::handle lob) {
    return as_lob(lob).locator;
}

void close_temp_lobs(nb::handle lobs) {
    std::optional<nb::python_error> first;
    for (nb::handle item : lobs) {
        try {
            CyLob& lob = as_lob(item);
            if (lob.is_opened && !lob.conn_impl.is_none()) lob.close();
        } catch (nb::python_error& e) {
            if (!first) first.emplace(std::move(e));
        }
    }
    if (first) throw std::move(*first);
}

void discard_temp_lobs(nb::handle lobs) noexcept {
    // The caller's error is on its way out (perhaps as a C++ exception only): keep any
    // Python error indicator set meanwhile untouched.
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    try {
        close_temp_lobs(lobs);
    } catch (const std::exception&) {
        // Dropped: the error being raised is the one the caller needs.
    }
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
}

}  // namespace nivradb
