/*
 * Encodes rows of parameter values into put messages and packs or reads the messages that go with
 * a batch: its announcement, the row counts that come back, a put's error and the return type
 * descriptors. A put first settles how many rows go out, then encodes them all into one string
 * through one encoder per column, checks the sizes and only then copies the images to the send
 * buffer. Rows come either as a Python list or as columns, and both ways share the encoders and
 * the record of row ends. Descriptors have no buffer of their own: the message that lists them
 * lends its buffer before it packs them. The registration functions at the end hand the classes to
 * the registry that binds them for Python.
 */
#include "impl/sqli/batch.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "impl/sqli/value_codec.hpp"
#include "impl/utils.hpp"
#include "impl/wire/field_limit.hpp"

namespace nivradb {

namespace {

// 65535, the largest count that survives the cast in SQ_PUT::pack: 65536 rows would be sent as 0.
constexpr std::uint64_t kMaxRowsPerPut = std::numeric_limits<std::uint16_t>::max();

// The view owns nothing: it is good only while the string behind `image` lives and is not changed.
ByteView image_view(std::string_view image) {
    return {reinterpret_cast<const std::byte*>(image.data()), image.size()};
}

}  // namespace

// ---- SQ_PUT ----

nb::bytes SQ_PUT::get_put_bytes(nb::handle input_field, nb::handle value) {
    // Builds an encoder for this one value and drops it afterwards; a batch keeps its encoders
    // from row to row through encoder_at.
    return PutEncoder(input_field).encode(value);
}

// Returns the encoder of column `i` (from 0), made when the column is first met and reused for the
// later rows. A later call may resize `encoders`, so use the reference at once and do not keep it.
PutEncoder& SQ_PUT::encoder_at(Encoders& encoders, std::size_t i) {
    if (input_fields.is_none()) throw nb::type_error("'NoneType' object is not subscriptable");
    // PyList_GET_ITEM checks no bounds, so this test must come first. It also stops a row with too
    // many values: with 3 input fields, the value at i = 3 raises the IndexError.
    if (i >= static_cast<std::size_t>(PyList_GET_SIZE(input_fields.ptr())))
        throw nb::index_error("list index out of range");
    if (encoders.size() <= i) encoders.resize(i + 1);
    std::optional<PutEncoder>& encoder = encoders[i];
    // The encoder is given the column's position counted from 1, so i = 0 is passed as 1.
    if (!encoder) encoder.emplace(PyList_GET_ITEM(input_fields.ptr(), i), i + 1);
    return *encoder;
}

void SQ_PUT::append_row_image(nb::handle row, std::uint32_t r, Encoders& encoders,
                              std::string& images) {
    // encoder_at has the same test, but an empty row never gets there; here None is refused
    // whatever the row holds.
    if (input_fields.is_none()) throw nb::type_error("'NoneType' object is not subscriptable");
    std::size_t i = 0;
    // The values are encoded one straight after another, with nothing added between them. The row
    // number passed along is counted from first_row: with first_row = 1000, the row at r = 2 is
    // 1002.
    for (nb::handle value : nb::iter(row))
        encoder_at(encoders, i++).append(value, images, first_row + r);
}

// Builds the same image as append_row_image, but takes item `r` of every column. A column that is
// not None must be a tuple with more than `r` items, because PyTuple_GET_ITEM checks neither.
void SQ_PUT::append_column_row(std::uint32_t r, Encoders& encoders, std::string& images) {
    if (input_fields.is_none()) throw nb::type_error("'NoneType' object is not subscriptable");
    for (std::size_t i = 0; i < columns_->values.size(); ++i) {
        const nb::object& column = columns_->values[i];
        // A column given as None stands for None in every row, so no tuple of repeated values is
        // needed.
        nb::handle value =
            column.is_none() ? nb::handle(Py_None) : nb::handle(PyTuple_GET_ITEM(column.ptr(), r));
        encoder_at(encoders, i).append(value, images, first_row + r);
    }
}

// Returns how many rows this put sends, and may cut `rows` down to match. It must run before the
// images are built, as they are made from what it leaves in `rows`.
std::size_t SQ_PUT::rows_to_pack() {
    std::size_t n = columns_ ? columns_->count : rows.size();
    if (n != 0 && !columns_ && !fixed_size && !support_newbatch) {
        // One row per token: only the first row goes out.
        nb::list first;
        first.append(rows[0]);
        // `rows` now refers to a new list, so the list it referred to before keeps all its rows.
        rows = first;
        n = 1;
    }
    // The row count travels in 16 bits; a larger batch would wrap and lose rows.
    if (n > kMaxRowsPerPut)
        raise_error("ERR_TOO_MANY_BATCH_ROWS",
                    {{"count", nb::int_(n)}, {"limit", nb::int_(kMaxRowsPerPut)}});
    return n;
}

// Appends all images to `images` and the offset just past each one to `ends`: rows of 10 and 12
// bytes give ends of 10 and 22. The encoders last for this call, so each column's encoder serves
// all its rows.
void SQ_PUT::build_row_images(std::size_t n, std::string& images, std::vector<std::size_t>& ends) {
    ends.reserve(n);
    Encoders encoders;
    const auto note_row_end = [&] {
        ends.push_back(images.size());
        // The rows of a batch have much the same size: room for all of them at once, up to
        // a bound past which the string grows as it goes.
        constexpr std::size_t kMostReserved = std::size_t{16} << 20;
        // Runs after the first row only, when its size is known. A first row of 100 bytes in a
        // batch of 1000 asks for 100 * 1000 + 1000 = 101000 bytes, the extra byte per row leaving
        // some slack for longer rows.
        if (ends.size() == 1) images.reserve(std::min(images.size() * n + n, kMostReserved));
    };
    if (columns_) {
        for (std::uint32_t r = 0; r < n; ++r) {
            append_column_row(r, encoders, images);
            note_row_end();
        }
    } else {
        // A row's iteration is Python code, which may change the list of rows.
        std::uint32_t r = 0;
        for (nb::handle row : snapshot(rows)) {
            append_row_image(row, r++, encoders, images);
            note_row_end();
        }
    }
}

void SQ_PUT::pack() {
    const std::size_t n = rows_to_pack();
    // An empty batch writes nothing, not even the part Sqli::pack writes. Past this point there is
    // at least one row, which the use of ends[0] below relies on.
    if (n == 0) {
        count = 0;
        return;
    }
    count = static_cast<std::uint16_t>(n);  // rows_to_pack checked it
    Sqli::pack();

    // Every image is built before any is written, so a value that fails to encode, or a
    // row that does not fit the batch's form, leaves nothing of the rows in the buffer
    // (and nothing of them can have been flushed to the server). The images lie one after
    // another in one string; `ends` marks where each ends.
    std::string images;
    std::vector<std::size_t> ends;
    build_row_images(n, images, ends);
    // Row r starts where row r - 1 ended: with ends of 10 and 22, row 1 is the 12 bytes from
    // offset 10. The views point into `images`, which must not change from here on.
    const auto image_of = [&](std::size_t r) {
        const std::size_t begin = r == 0 ? 0 : ends[r - 1];
        return std::string_view(images).substr(begin, ends[r] - begin);
    };
    // Each image's size travels in 32 bits.
    const auto image_size = [](std::string_view image) {
        return checked_field<std::uint32_t>("row image size", image.size(), FieldKind::length);
    };

    const std::uint64_t first_size = ends[0];
    if (fixed_size) {
        // The server splits a fixed-size batch by the first row's size alone; a row of
        // another size would shift every row after it.
        for (std::size_t r = 1; r < ends.size(); ++r)
            if (image_of(r).size() != first_size)
                raise_error("ERR_BATCH_ROW_SIZE_MISMATCH", {{"row", nb::int_(r)},
                                                            {"size", nb::int_(image_of(r).size())},
                                                            {"tuplesize", nb::int_(first_size)}});
    } else {
        // The later sizes are checked before the first row is written, so an oversized row cannot
        // fail the put halfway through.
        for (std::size_t r = 1; r < ends.size(); ++r) image_size(image_of(r));
    }

    // Each image travels padded to an even size.
    SendBuffer& buf = out();
    tuplesize = image_size(image_of(0));
    buf.write_uint32(tuplesize);
    // A fixed-size batch has one header for all its rows: three rows of 8 bytes go as size 8,
    // count 3 and three images. Otherwise each row has its own header with a count of 1, written
    // in the loop below.
    buf.write_uint16(fixed_size ? count : 1);
    buf.write_bytes(image_view(image_of(0)));
    std::string first(image_of(0));
    // row_data keeps the first image for text() in its padded form: 7 bytes become 8, while
    // tuplesize stays 7.
    if (first.size() & 1) first.push_back('\0');
    row_data = nb::bytes(first.data(), first.size());

    for (std::size_t r = 1; r < ends.size(); ++r) {
        const std::string_view next = image_of(r);
        if (!fixed_size) {
            buf.write_uint32(static_cast<std::uint32_t>(next.size()));  // checked above
            buf.write_uint16(1);
        }
        buf.write_bytes(image_view(next));
    }
}

nb::str SQ_PUT::text(nb::handle) const {
    return TextForm("SQ_PUT", msg_type)
        .line("tuplesize", tuplesize)
        .line("count", count)
        .raw("\n        data[only show first row]:\n")
        .raw(hex_dump_text(row_data))
        .str();
}

// ---- SQ_NEWBATCH, SQ_NEWBATCH_DONE ----

void SQ_NEWBATCH::pack() {
    Sqli::pack();
    SendBuffer& buf = out();
    buf.write_uint32(row_count);
    buf.write_uint16(data_type);
    buf.write_uint16(batch_type);
}

nb::str SQ_NEWBATCH::text(nb::handle) const {
    return TextForm("SQ_NEWBATCH", msg_type)
        .line("row count", row_count)
        .line("data type", data_type)
        .line("batch type", batch_type)
        .str();
}

void SQ_NEWBATCH_DONE::unpack() {
    RecvBuffer& buf = in();
    // Each count that follows takes 4 bytes; the number of counts is checked against that size
    // before the loop trusts it.
    batch_count = buf.read_uint32();
    check_reply_count(batch_count, sizeof(std::uint32_t), "a batch count");
    for (std::uint32_t i = 0; i < batch_count; ++i) {
        const std::uint32_t count = buf.read_uint32();
        // Counts of 100, 100 and 40 add 240 to rowcount and leave largest_count at 100 or more.
        // Both build on what the object already holds.
        rowcount += count;
        largest_count = std::max(largest_count, count);
    }
}

nb::str SQ_NEWBATCH_DONE::text(nb::handle) const {
    return TextForm("SQ_NEWBATCH_DONE", msg_type)
        .line("batch count", batch_count)
        .line("rowcount", rowcount)
        .str();
}

// ---- SQ_PUTERR ----

void SQ_PUTERR::unpack() {
    // The four bytes are reinterpreted as signed, so 0xFFFFFFFF reads as -1. The count comes
    // before the error body and has to be read first.
    rows_inserted = static_cast<std::int32_t>(in().read_uint32());
    read_error_body();
}

nb::str SQ_PUTERR::text(nb::handle) const {
    TextForm form("SQ_PUTERR", msg_type);
    form.line_signed("rows inserted", rows_inserted);
    append_error_lines(form);
    return form.str();
}

// ---- ColDesc, SQ_RET_TYPE ----

std::uint16_t ColDesc::wire_type(std::uint16_t coltype, std::uint16_t extended_id,
                                 std::uint16_t current) {
    // The extended id decides the type sent: XID_JSON goes as SQL_TYPE_LVARCHAR and XID_RAW as
    // SQL_TYPE_SENDRECV, while an id not listed keeps `current`.
    if (coltype == SQL_TYPE_UDTVAR) {
        switch (extended_id) {
            case XID_LVARCHAR:
            case XID_JSON:
            case XID_CLOB2:
                return SQL_TYPE_LVARCHAR;
            case XID_RAW:
                return SQL_TYPE_SENDRECV;
            default:
                return current;
        }
    }
    // Unlike above, no id falls back to `current` here: all but XID_BOOLEAN go as
    // SQL_TYPE_SENDRECV.
    if (coltype == SQL_TYPE_UDTFIXED)
        return extended_id == XID_BOOLEAN ? SQL_TYPE_BOOLEAN : SQL_TYPE_SENDRECV;
    return current;
}

void ColDesc::pack() {
    if (!out) throw nb::type_error("the descriptor has no send buffer to pack into");
    // The result is stored, so text() shows the type that was sent. Packing again gives the same
    // type, since coltype and extended_id are not changed.
    type = wire_type(coltype, extended_id, type);
    out->write_uint16(type);
    // The test is on coltype, not on the type sent: an XID_JSON column that goes as
    // SQL_TYPE_LVARCHAR still carries both names.
    if (coltype == SQL_TYPE_UDTVAR || coltype == SQL_TYPE_UDTFIXED) {
        out->write_bytes_with_length16(field_bytes(owner_name));
        out->write_bytes_with_length16(field_bytes(extend_type_name));
    }
    out->write_uint32(length);
}

std::string ColDesc::text() const {
    return "type: " + std::to_string(type) + "\n            owner_name: " + repr_text(owner_name) +
           "\n            extend_type_name: " + repr_text(extend_type_name) +
           "\n            length: " + std::to_string(length);
}

void SQ_RET_TYPE::pack() {
    // The constructor accepts None, so it is refused here, before anything is written.
    if (cols_desc.is_none()) raise_cannot_convert(cols_desc, "nivradb.driver.ColDesc");
    // The flush of a byte-string write may run Python code, which may change the list.
    const nb::tuple descs = snapshot(cols_desc);
    // Checked before Sqli::pack, so a list too long for 16 bits fails with the buffer untouched.
    count = checked_field<std::uint16_t>("return type count", descs.size());
    Sqli::pack();
    SendBuffer& buf = out();
    buf.write_uint16(direction);
    buf.write_uint16(count);
    for (nb::handle element : descs) {
        ColDesc* desc = nullptr;
        // The cast of None to a pointer succeeds and gives null, hence the second test.
        if (!nb::try_cast<ColDesc*>(element, desc) || !desc)
            raise_cannot_convert(element, "nivradb.driver.ColDesc");
        desc->write_buf = write_buf;
        // ColDesc::pack raises a TypeError without a buffer, so this has to be set first.
        desc->out = &buf;
        desc->pack();
    }
}

nb::str SQ_RET_TYPE::text(nb::handle) const {
    TextForm form("SQ_RET_TYPE", msg_type);
    form.line("direction", direction).line("count", count);
    if (count != 0 && !cols_desc.is_none()) {
        // str() of an element may run Python code that changes the list, so the loop goes over a
        // copy. An element that is no ColDesc is shown by its own str() here, where pack would
        // raise.
        for (nb::handle element : snapshot(cols_desc)) {
            ColDesc* desc = nullptr;
            form.raw("\n            ");
            if (nb::try_cast<ColDesc*>(element, desc) && desc)
                form.raw(desc->text());
            else
                form.raw(nb::cast<std::string>(nb::str(element)));
        }
    }
    return form.str();
}

// ---- Binding ----

void register_batch_tokens(ClassRegistry& reg) {
    reg.add("SQ_PUT", [](nb::module_& m) {
        nb::class_<SQ_PUT, Sqli>(m, "SQ_PUT")
            .def(
                "__init__",
                [](SQ_PUT* self, nb::handle input_fields) {
                    new (self) SQ_PUT(arg_list_or_none(input_fields, "input_fields"));
                },
                nb::arg("input_fields").none());
    });
    reg.add("SQ_NEWBATCH", [](nb::module_& m) { bind_plain_token<SQ_NEWBATCH>(m, "SQ_NEWBATCH"); });
    reg.add("SQ_NEWBATCH_DONE",
            [](nb::module_& m) { bind_plain_token<SQ_NEWBATCH_DONE>(m, "SQ_NEWBATCH_DONE"); });
    // SQ_PUTERR is bound as a subclass of SQ_ERR, and nanobind needs a base class bound before the
    // classes derived from it.
    reg.add("SQ_PUTERR",
            [](nb::module_& m) { bind_plain_token<SQ_PUTERR, SQ_ERR>(m, "SQ_PUTERR"); });
    reg.add("SQ_RET_TYPE", [](nb::module_& m) {
        nb::class_<SQ_RET_TYPE, Sqli>(m, "SQ_RET_TYPE")
            .def(
                "__init__",
                [](SQ_RET_TYPE* self, nb::handle cols_desc) {
                    // The exact check turns away subclasses of list as well.
                    if (!cols_desc.is_none() && !PyList_CheckExact(cols_desc.ptr())) {
                        PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "list",
                                     Py_TYPE(cols_desc.ptr())->tp_name);
                        throw nb::python_error();
                    }
                    new (self) SQ_RET_TYPE(nb::borrow(cols_desc));
                },
                nb::arg("cols_desc").none());
    });
}

void register_batch_descriptors(ClassRegistry& reg) {
    reg.add("ColDesc", [](nb::module_& m) {
        nb::class_<ColDesc>(m, "ColDesc")
            .def(
                "__init__",
                [](ColDesc* self, nb::handle coltype, nb::handle extended_id, nb::handle owner,
                   nb::handle type_name, nb::handle length) {
                    // All arguments are converted before the object is constructed in place, so a
                    // bad one raises with no half-made descriptor left behind. The three numbers
                    // are converted first, so their errors come before those of the names.
                    const std::uint16_t t = arg_uint16(coltype);
                    const std::uint16_t x = arg_uint16(extended_id);
                    const std::uint32_t l = arg_uint32(length);
                    nb::object o = arg_bytes_or_none(owner, "owner_name");
                    nb::object n = arg_bytes_or_none(type_name, "extend_type_name");
                    new (self) ColDesc(t, x, std::move(o), std::move(n), l);
                },
                nb::arg("coltype").none(), nb::arg("extended_id").none(),
                nb::arg("owner_name").none(), nb::arg("extend_type_name").none(),
                nb::arg("length").none())
            .def("__str__", &ColDesc::text);
    });
}

}  // namespace nivradb
