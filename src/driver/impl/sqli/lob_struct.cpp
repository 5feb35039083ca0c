/*
 * Serialises the records sent to the large-object create routine and extracts the object size from
 * the stat routine's answer. Each record appends its fields to a Buffer in a fixed order, and the
 * finished buffer becomes a Python bytes object. The create specification embeds the column part
 * through the same write_to that makes the standalone column image, so a change there alters both.
 * Failures set a Python exception and leave by a C++ throw, before an image is returned.
 */
#include "impl/sqli/lob_struct.hpp"

#include <limits>

#include "impl/bindings.hpp"
#include "impl/utils.hpp"
#include "impl/wire/packet.hpp"

namespace nivradb {

namespace {

constexpr std::size_t kTenByteLong = 10;

// Borrows the string's storage without copying, so the string must outlive the view and stay
// unchanged while it is used.
ByteView view_of(const std::string& s) {
    return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

nb::bytes image_of(const Buffer& out) {
    return make_bytes(out.data());
}

// A byte string whose length travels as a signed 32-bit integer. The texts are the
// driver's own (no caller sets a descriptor's fields): the check never fires on a request.
void write_text(Buffer& out, const std::string& text) {
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
        throw nb::python_error();
    }
    // An empty text still takes four bytes, the length 0, so the fields after it keep their place.
    out.write_int32(static_cast<std::int32_t>(text.size()));
    out.write_bytes(view_of(text), false);
}

}  // namespace

nb::bytes LOBLocator::get_raw_lob_locator() const {
    // Refused before the unsigned arithmetic below: -1 would wrap to a pad total of 0 behind a
    // length word of FF FF FF FF.
    if (size < 0) {
        PyErr_SetString(PyExc_OverflowError, "can't convert negative value to uint32_t");
        throw nb::python_error();
    }
    // The odd bit rounds the zeros up to an even count while the length word keeps the unrounded
    // size: 5 writes length 5 and 6 zeros.
    const auto zeros = static_cast<std::uint64_t>(size) + (size & 1);
    Buffer out(4 + zeros);
    out.write_uint32(static_cast<std::uint32_t>(size));  // an int32 at least 0: the same value
    out.write_fixed_bytes(ByteView{}, zeros);
    return image_of(out);
}

// With the default fields this appends 3 * 4 + 2 * 2 + 7 * 4 = 44 bytes.
void LOBColumnDescriptor::write_to(Buffer& out) const {
    write_text(out, text_1);
    write_text(out, text_2);
    write_text(out, text_3);
    out.write_int16(short_1);
    out.write_int16(short_2);
    for (std::int32_t v : {int_1, int_2, int_3, int_4, int_5, int_6, int_7}) out.write_int32(v);
}

nb::bytes LOBColumnDescriptor::get_raw_lob_col_descriptor() const {
    Buffer out(64);
    write_to(out);
    return image_of(out);
}

void LOBDescriptor::write_long(Buffer& out, std::int64_t value) const {
    // The magnitude in unsigned arithmetic, so that the most negative value gives 2^63.
    const std::uint64_t magnitude = value < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(value)
                                              : static_cast<std::uint64_t>(value);
    // The byte order is passed explicitly because these words differ from the big-endian rest. For
    // example, -1 becomes 01 00 00 00, 00 00 00 00, FF FF; zero gets the positive sign.
    out.write_uint32(static_cast<std::uint32_t>(magnitude), ByteOrder::little);
    out.write_uint32(static_cast<std::uint32_t>(magnitude >> 32), ByteOrder::little);
    out.write_int16(value < 0 ? -1 : 1, ByteOrder::little);
}

// Produces bytes from `value`, despite its name; nothing is read or stored.
nb::bytes LOBDescriptor::read_long(std::int64_t value) const {
    Buffer out(kTenByteLong + 2);
    write_long(out, value);
    if (long_format_flag) out.write_uint16(0);
    return image_of(out);
}

nb::bytes LOBDescriptor::get_raw_lob_descriptor() {
    Buffer body(256);
    body.write_uint32(magic);
    body.write_int32(word_1);
    body.write_int32(word_2);
    // Inside the specification each 64-bit value takes its ten bytes and two zero bytes.
    for (std::int64_t v : {long_1, long_2}) {
        // Calls write_long rather than read_long, so the two zero bytes here do not depend on
        // long_format_flag.
        write_long(body, v);
        body.write_uint16(0);
    }
    long_format_flag = 1;
    body.write_int32(int_3);
    const ByteView name_bytes = view_of(name);
    // The positive test comes first because a negative width cast to size_t would look huge. A
    // name that fills or exceeds the width is written whole, neither padded nor cut.
    if (name_size > 0 && name_bytes.size() < static_cast<std::size_t>(name_size)) {
        body.write_fixed_bytes(name_bytes, static_cast<std::uint64_t>(name_size));
    } else {
        body.write_bytes(name_bytes, false);
    }
    col_descriptor.write_to(body);

    // The body holds the driver's own fields, a few hundred bytes: never near 31 bits.
    if (body.length() > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
        throw nb::python_error();
    }
    // The length does not count its own four bytes: the defaults give a body of 212 and an image
    // of 216.
    Buffer out(4 + body.length());
    out.write_int32(static_cast<std::int32_t>(body.length()));
    out.write_bytes(body.data(), false);
    return image_of(out);
}

LOBStat LOBStat::from_reply(nb::handle status) {
    if (!PyBytes_Check(status.ptr())) {
        // Only the wording differs: a list or str is told that bytes were expected, while None or
        // an int is called unsliceable.
        if (PySequence_Check(status.ptr())) {
            PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "bytes",
                         Py_TYPE(status.ptr())->tp_name);
        } else {
            PyErr_Format(PyExc_TypeError, "'%.200s' object is unsliceable",
                         Py_TYPE(status.ptr())->tp_name);
        }
        throw nb::python_error();
    }
    const ByteView data = bytes_view(nb::borrow<nb::bytes>(status));
    // Exactly 16 bytes are enough; this check keeps both four-byte subspans below in range.
    if (data.size() < kMinimumLength) {
        raise_error(
            "ERR_INVALID_REPLY",
            {{"detail", nb::str(("large-object status structure of " + std::to_string(data.size()) +
                                 " bytes, at least " + std::to_string(kMinimumLength) + " expected")
                                    .c_str())}});
    }
    const std::uint64_t low = bytes_to_uint32(data.subspan(kSizeOffset, 4), ByteOrder::little);
    const std::uint64_t high = bytes_to_uint32(data.subspan(kSizeOffset + 4, 4), ByteOrder::little);
    // The words are held in 64 bits so that the shift by 32 is defined: low 0 and high 1 give
    // 4294967296.
    return LOBStat{(high << 32) | low};
}

void bind_lob_struct_classes(nb::module_& m) {
    // Only constructors are bound, so Python can create these records but gets no access to their
    // fields. LOBStat is not bound at all.
    nb::class_<LOBColumnDescriptor>(m, "LOBColumnDescriptor").def(nb::init<>());
    nb::class_<LOBDescriptor>(m, "LOBDescriptor").def(nb::init<>());
    nb::class_<LOBLocator>(m, "LOBLocator").def(nb::init<>());
}

}  // namespace nivradb
