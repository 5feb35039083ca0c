#include "impl/message/param_codec.hpp"

#include <algorithm>

#include "impl/module/attributes.hpp"
#include "impl/module_state.hpp"
#include "impl/process_watch.hpp"
#include "impl/sqli/describe.hpp"
#include "impl/sqltype/db_type.hpp"
#include "impl/sqltype/decimal.hpp"
#include "impl/sqltype/described_type.hpp"
#include "impl/utils.hpp"
#include "impl/var/conversions.hpp"

namespace nivradb {

namespace {

long long as_long_long(const nb::object& number) {
    const long long v = PyLong_AsLongLong(number.ptr());
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    return v;
}

// Bytes announced for a binary-read file: from its current position to its end.
std::int64_t remaining_file_size(nb::handle file) {
    nb::object fd = call_foreign_method(file, "fileno", ExitWait::none);
    const long long total = as_long_long(
        call_foreign_method(module_attr("os"), "fstat", {fd}, ExitWait::none).attr("st_size"));
    const long long position = as_long_long(call_foreign_method(file, "tell", ExitWait::none));
    return total > position ? total - position : 0;
}

const TypeCodec& record_of(std::uint16_t code) {
    const TypeCodec* codec = type_codec(code);
    if (!codec || !codec->bind) throw std::logic_error("a bound type without a bind writer");
    return *codec;
}

const TypeCodec& raw_record() {
    static const TypeCodec* codec = type_codec_of_class("SQLRAW");
    return *codec;
}

}  // namespace

// Where a typed value goes: its bind frame, written by the record's bind writer straight
// into the send buffer; its codec object of the record's class (what a request types
// ahead, and what the protocol trace shows); or both, the object then taking from the
// writer the value as bound and its wire bytes, as a packed codec object holds them. A
// value that becomes an object is typed as for one (text encoded, a number as its
// Decimal: what the object shows). The mode is fixed at compile time, so the batch path
// (frames only) carries no test for objects.
template <bool Writes, bool MakesObjects>
class ParamCodec::Target {
public:
    static constexpr bool kWrites = Writes;
    static constexpr bool kMakesObjects = MakesObjects;

    Target(SendBuffer* buf, nb::object* codec) : buf_(buf), codec_(codec) {}

    void value(const TypeCodec& record, nb::handle value, BindFrame& frame) {
        if constexpr (!kMakesObjects) {
            record.bind(value, frame, *buf_);
        } else {
            nb::object shell = record.make_shell(nb::borrow(value), frame);
            if constexpr (kWrites) {
                SQLType& codec = nb::cast<SQLType&>(shell);
                frame.image = &codec.packet;
                frame.bound = &codec.data;
                record.bind(value, frame, *buf_);
                codec.precision = frame.precision;
                codec.write_buf = buf_;
            }
            *codec_ = std::move(shell);
        }
    }

    void null(const ParamField& field) {
        if constexpr (!kWrites) {
            *codec_ = nb::cast(SQLNULL(field), nb::rv_policy::move);
        } else {
            const std::uint16_t code = write_null_frame(field, *buf_);
            if constexpr (kMakesObjects) {
                SQLNULL codec(field);
                codec.data_type = code;
                codec.write_buf = buf_;
                *codec_ = nb::cast(std::move(codec), nb::rv_policy::move);
            }
        }
    }

private:
    SendBuffer* buf_;    // the frame's buffer (unused for objects only)
    nb::object* codec_;  // the codec object's place (unused for frames only)
};

ParamCodec::ParamCodec(nb::handle dbtype, ParamField field, std::size_t position)
    : field_(std::move(field)), position_(position) {
    const DbType& type = as_db_type(dbtype);
    nivra_type_num_ = type.nivra_type_num;
    // The server type whose record carries the variable's values, and the step on the way.
    auto route = [&](Step step, std::uint16_t code) {
        step_ = step;
        record_ = &record_of(code);
    };
    switch (type.internal_type) {
        case INTERNAL_TYPE_BINARY_FLOAT:
            route(Step::as_is, SQL_TYPE_FLOAT);
            break;
        case INTERNAL_TYPE_BINARY_INT:
            route(Step::integer, SQL_TYPE_INTEGER);
            wide_record_ = &record_of(SQL_TYPE_BIGINT);
            min_sqlint_ = module_attr("MIN_SQLINT");
            max_sqlint_ = module_attr("MAX_SQLINT");
            min_int_ = as_long_long(min_sqlint_);
            max_int_ = as_long_long(max_sqlint_);
            break;
        case INTERNAL_TYPE_NUMBER:
            route(Step::number, SQL_TYPE_DECIMAL);
            wide_record_ = &record_of(SQL_TYPE_FLOAT);
            break;
        case INTERNAL_TYPE_BOOLEAN:
            if (field_.data_type == SQL_TYPE_UDTFIXED && field_.extended_id == XID_BOOLEAN)
                route(Step::truth_text, SQL_TYPE_CHAR);
            else
                route(Step::truth_int, SQL_TYPE_INTEGER);
            break;
        case INTERNAL_TYPE_DATE:
            route(Step::as_is, SQL_TYPE_DATE);
            break;
        case INTERNAL_TYPE_TIMESTAMP:
            route(Step::as_is, SQL_TYPE_DATETIME);
            break;
        case INTERNAL_TYPE_TIMESTAMP_TZ:
            route(Step::as_is, SQL_TYPE_TIMESTAMP_TZ);
            break;
        case INTERNAL_TYPE_INTERVAL:
            route(Step::as_is, SQL_TYPE_INTERVAL);
            break;
        case INTERNAL_TYPE_STRING:
        case INTERNAL_TYPE_BINARY:
            // By the parameter's description: BYTE and TEXT, the large objects, RAW and the
            // LVARCHAR forms have frames of their own; anything else travels as CHAR.
            route(Step::text, SQL_TYPE_CHAR);
            if (field_.data_type == SQL_TYPE_BYTE || field_.data_type == SQL_TYPE_TEXT) {
                route(Step::blob_data, SQL_TYPE_BYTE);
            } else if (field_.data_type == SQL_TYPE_UDTFIXED) {
                switch (field_.extended_id) {
                    case XID_BLOB:
                    case XID_CLOB:
                    case XID_NCLOB:
                    case XID_LONG: {
                        step_ = Step::lob_parameter;
                        wide_record_ = &record_of(SQL_TYPE_SENDRECV);
                        const bool blob = field_.extended_id == XID_BLOB;
                        lob_type_ = module_attr(blob ? "DB_TYPE_BLOB" : "DB_TYPE_CLOB");
                        lob_name_ = blob ? "blob" : "clob";
                        max_inline_size_ = as_long_long(module_attr("MAX_SQLCHAR_SIZE"));
                        break;
                    }
                    default:
                        break;
                }
            } else if (field_.data_type == SQL_TYPE_UDTVAR) {
                switch (field_.extended_id) {
                    case XID_RAW:
                        record_ = &raw_record();
                        break;
                    case XID_LVARCHAR:
                    case XID_JSON:
                    case XID_CLOB2:
                        record_ = &record_of(SQL_TYPE_LVARCHAR);
                        break;
                    default:
                        break;
                }
            }
            break;
        case INTERNAL_TYPE_LOB:
            route(Step::lob_variable, SQL_TYPE_SENDRECV);
            lob_type_ = nb::borrow(dbtype);
            lob_name_ = dbtype.ptr() == module_attr("DB_TYPE_BLOB").ptr() ? "blob" : "clob";
            break;
        default:
            step_ = Step::unsupported;
            break;
    }
}

bool ParamCodec::fits_integer(nb::handle value) const {
    if (PyLong_Check(value.ptr())) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
        if (v == -1 && PyErr_Occurred()) throw nb::python_error();
        return overflow == 0 && v >= min_int_ && v <= max_int_;
    }
    const int above_min = PyObject_RichCompareBool(min_sqlint_.ptr(), value.ptr(), Py_LE);
    if (above_min < 0) throw nb::python_error();
    if (!above_min) return false;
    const int below_max = PyObject_RichCompareBool(value.ptr(), max_sqlint_.ptr(), Py_LE);
    if (below_max < 0) throw nb::python_error();
    return below_max == 1;
}

nb::object ParamCodec::plain_number(nb::handle value) {
    PyObject* v = value.ptr();
    if (PyLong_Check(v) && !PyLong_CheckExact(v)) return index_of(value);
    if (PyFloat_Check(v) && !PyFloat_CheckExact(v))
        return checked(PyFloat_FromDouble(PyFloat_AS_DOUBLE(v)));
    auto* decimal = reinterpret_cast<PyTypeObject*>(state().py_type_decimal.ptr());
    if (Py_TYPE(v) != decimal && PyObject_TypeCheck(v, decimal))
        return call_foreign(reinterpret_cast<PyObject*>(decimal), {nb::handle(v)}, ExitWait::none);
    return nb::borrow(value);
}

nb::object decimal_of_number(nb::handle number) {
    const nb::handle decimal = state().py_type_decimal;
    if (Py_TYPE(number.ptr()) == reinterpret_cast<PyTypeObject*>(decimal.ptr()))
        return nb::borrow(number);
    const nb::object text = checked(PyObject_Str(number.ptr()));
    return call_foreign(decimal, {text}, ExitWait::none);
}

nb::object ParamCodec::temp_lob_locator(const BindTypingContext& ctx, nb::handle lob_type,
                                        nb::handle value) const {
    if (!ctx.make_temp_lob)
        raise_error("ERR_FEATURE_NOT_AVAILABLE",
                    {{"feature", nb::str("binding values through temporary large objects")}});
    TempLob lob = ctx.make_temp_lob(ctx.connection, lob_type, value);
    if (ctx.temp_lobs.is_valid() && PyList_Append(ctx.temp_lobs.ptr(), lob.handle.ptr()) < 0)
        throw nb::python_error();
    return lob.locator;
}

template <typename To>
void ParamCodec::encode(nb::handle value, const BindTypingContext& ctx, To& target,
                        std::optional<BlobData>& blob, std::int64_t row) const {
    if (position_ == 0) {
        encode_value(value, ctx, target, blob);
        return;
    }
    naming_parameter(ValuePlace{position_, row}, field_,
                     [&] { encode_value(value, ctx, target, blob); });
}

template <typename To>
void ParamCodec::encode_value(nb::handle value, const BindTypingContext& ctx, To& target,
                              std::optional<BlobData>& blob) const {
    blob.reset();
    if (value.is_none()) {
        target.null(field_);
        return;
    }
    if (step_ == Step::unsupported)
        raise_error("ERR_DATATYPE_NOT_SUPPORTED", {{"data_type", nb::int_(nivra_type_num_)}});
    const TypeCodec* record = record_;
    nb::object data = nb::borrow(value);
    const char* udt_name = nullptr;  // a large-object locator's UDT name
    std::int64_t size = 0;           // the size a blob descriptor announces
    // Text travels in the connection's locale. A codec object shows the encoded bytes;
    // written straight, the record's writer encodes (UTF-8 CHAR text without a bytes
    // object). Blob data and large-object values are measured, so they are encoded first.
    const bool encode_now =
        To::kMakesObjects || step_ == Step::blob_data || step_ == Step::lob_parameter;
    switch (step_) {
        case Step::integer:
            if (!fits_integer(value)) record = wide_record_;
            break;
        case Step::number: {
            // A float beyond the DECIMAL form's exponents goes as the double it is.
            if (PyFloat_Check(value.ptr()) &&
                !decimal_holds_float(PyFloat_AS_DOUBLE(value.ptr()))) {
                record = wide_record_;
                break;
            }
            // The exact decimal that the value's text spells (0.1, not the float's binary
            // expansion). A Decimal spells itself; the written frame reads an int or a
            // float from its text without making a Decimal, while the codec objects, which
            // show their value in the trace, carry one.
            data = plain_number(value);
            PyObject* v = data.ptr();
            if (To::kMakesObjects || !(PyLong_CheckExact(v) || PyFloat_CheckExact(v)))
                data = decimal_of_number(data);
            break;
        }
        case Step::truth_text:
            data = nb::str(truth_of(value) ? "t" : "f");
            break;
        case Step::truth_int:
            data = nb::int_(truth_of(value) ? 1 : 0);
            break;
        case Step::lob_variable:
            if (is_lob_object(value)) {
                // A large object already on the server: its locator is bound as it is.
                if (!ctx.lob_locator)
                    raise_error("ERR_FEATURE_NOT_AVAILABLE",
                                {{"feature", nb::str("binding large objects")}});
                nb::object handle = lob_handle_of(value);
                const bool blob_type =
                    handle.attr("dbtype").ptr() == module_attr("DB_TYPE_BLOB").ptr();
                data = ctx.lob_locator(handle);
                udt_name = blob_type ? "blob" : "clob";
            } else {
                data = temp_lob_locator(ctx, lob_type_, value);
                udt_name = lob_name_;
            }
            break;
        case Step::text:
        case Step::blob_data:
        case Step::lob_parameter:
            if (encode_now && PyUnicode_Check(value.ptr()))
                data = encode_text(value, ctx.client_locale);
            if (step_ == Step::blob_data) {
                if (is_rb_file(data)) {
                    size = remaining_file_size(data);
                } else if (PyBytes_Check(data.ptr())) {
                    size = PyBytes_GET_SIZE(data.ptr());
                } else {
                    raise_error("ERR_UNSUPPORTED_PYTHON_TYPE_FOR_DB_TYPE",
                                {{"py_type_name",
                                  nb::borrow(reinterpret_cast<PyObject*>(Py_TYPE(data.ptr())))
                                      .attr("__name__")},
                                 {"db_type_name", nb::str("SQLBYTE")}});
                }
                blob = BlobData{data, size};
            } else if (step_ == Step::lob_parameter) {
                const bool too_long =
                    PyBytes_Check(data.ptr()) && PyBytes_GET_SIZE(data.ptr()) > max_inline_size_;
                if (too_long || (!PyBytes_Check(data.ptr()) && is_rb_file(data))) {
                    data = temp_lob_locator(ctx, lob_type_, data);
                    record = wide_record_;
                    udt_name = lob_name_;
                }
            }
            break;
        default:
            break;
    }
    BindFrame frame = bind_frame_of(*record);
    frame.encoding = ctx.client_locale;
    frame.size = size;
    if (udt_name) frame.udt_name = udt_name;
    target.value(*record, data, frame);
}

nb::object ParamCodec::make_codec(nb::handle value, const BindTypingContext& ctx,
                                  std::optional<BlobData>& blob, std::int64_t row) const {
    nb::object codec;
    Target<false, true> target(nullptr, &codec);
    encode(value, ctx, target, blob, row);
    return codec;
}

void ParamCodec::write(nb::handle value, const BindTypingContext& ctx, SendBuffer& buf,
                       std::optional<BlobData>& blob, nb::object* shown, std::int64_t row) const {
    if (shown) {
        Target<true, true> target(&buf, shown);
        encode(value, ctx, target, blob, row);
    } else {
        Target<true, false> target(&buf, nullptr);
        encode(value, ctx, target, blob, row);
    }
}

BlobPieces::BlobPieces(const BlobData& blob, std::size_t piece_size)
    : blob_(blob), piece_size_(piece_size), from_file_(!PyBytes_Check(blob.value.ptr())) {}

std::optional<nb::bytes> BlobPieces::next() {
    if (offset_ >= blob_.size) return std::nullopt;
    const auto n = static_cast<Py_ssize_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(piece_size_), blob_.size - offset_));
    nb::object piece;
    if (from_file_) {
        // A file object's read lets go of the interpreter lock while the system reads.
        static const InternedName kRead("read");
        piece = call_foreign_method(blob_.value, kRead.ptr(), {nb::int_(n)}, ExitWait::none);
        if (!PyBytes_Check(piece.ptr())) raise_expected_type(piece, "bytes");
        if (PyBytes_GET_SIZE(piece.ptr()) != n)
            raise_error("ERR_BLOB_FILE_CHANGED",
                        {{"read", nb::int_(offset_ + PyBytes_GET_SIZE(piece.ptr()))},
                         {"size", nb::int_(blob_.size)}});
    } else {
        const char* data = PyBytes_AS_STRING(blob_.value.ptr());
        if (offset_ + n > PyBytes_GET_SIZE(blob_.value.ptr()))
            raise_error("ERR_BLOB_FILE_CHANGED",
                        {{"read", nb::int_(PyBytes_GET_SIZE(blob_.value.ptr()))},
                         {"size", nb::int_(blob_.size)}});
        piece = nb::bytes(data + offset_, static_cast<std::size_t>(n));
    }
    offset_ += n;
    return nb::borrow<nb::bytes>(piece);
}

nb::tuple get_sqltype_from_value(nb::handle value, nb::handle dbtype, nb::handle input_field,
                                 const BindTypingContext& ctx) {
    std::optional<ParamField> field = read_input_field(input_field);
    if (!field) raise_expected_type(input_field, "InputField");
    const ParamCodec codec(dbtype, std::move(*field));
    std::optional<BlobData> blob;
    nb::object made = codec.make_codec(value, ctx, blob);
    if (!blob) return nb::make_tuple(made, nb::tuple());
    return nb::make_tuple(made, nb::make_tuple(blob->value, blob->size));
}

}  // namespace nivradb
