#include "impl/sqli/bind.hpp"

#include "impl/sqli/value_codec.hpp"
#include "impl/utils.hpp"

namespace nivradb {

void SQ_BIND::pack() {
    Sqli::pack();
    SendBuffer& buf = out();
    buf.write_uint16(count);
    // Every value is written, whatever the count says; the requests keep the two equal.
    // A codec's pack may run Python code (a value's attributes) that changes the list.
    for (nb::handle value : snapshot(values)) pack_bind_value(value, buf);
}

nb::str SQ_BIND::text(nb::handle) const {
    TextForm form("SQ_BIND", msg_type);
    form.line("count", count);
    // Whenever the count is not 0, a line feed, then the codecs' own text forms joined by
    // line feeds (each starts with its indentation and spans two lines).
    if (count != 0) {
        form.raw("\n");
        bool first = true;
        for (nb::handle value : snapshot(values)) {
            if (!first) form.raw("\n");
            form.raw(nb::cast<std::string>(nb::str(value)));
            first = false;
        }
    }
    return form.str();
}

void SQ_BBIND::pack() {
    Sqli::pack();
    out().write_uint16(count);
}

nb::str SQ_BBIND::text(nb::handle) const {
    return TextForm("SQ_BBIND", msg_type).line("count", count).str();
}

void SQ_BLOB::pack() {
    Sqli::pack();
    out().write_bytes_with_length16(field_bytes(data));
}

void SQ_BLOB::unpack() {
    data = in().read_bytes_with_length16();
}

void SQ_FETCHBLOB::pack() {
    Sqli::pack();
    out().write_fixed_bytes(field_bytes(blob_descriptor), kDescriptorSize);
}

void register_bind_tokens(ClassRegistry& reg) {
    reg.add("SQ_BIND", [](nb::module_& m) {
        nb::class_<SQ_BIND, Sqli>(m, "SQ_BIND")
            .def(
                "__init__",
                [](SQ_BIND* self, nb::handle count) { new (self) SQ_BIND(arg_uint16(count)); },
                nb::arg("count").none());
    });
    reg.add("SQ_BBIND", [](nb::module_& m) {
        nb::class_<SQ_BBIND, Sqli>(m, "SQ_BBIND")
            .def(
                "__init__",
                [](SQ_BBIND* self, nb::handle count) { new (self) SQ_BBIND(arg_uint16(count)); },
                nb::arg("count").none());
    });
    reg.add("SQ_BLOB", [](nb::module_& m) { bind_plain_token<SQ_BLOB>(m, "SQ_BLOB"); });
    reg.add("SQ_FETCHBLOB",
            [](nb::module_& m) { bind_plain_token<SQ_FETCHBLOB>(m, "SQ_FETCHBLOB"); });
}

}  // namespace nivradb
