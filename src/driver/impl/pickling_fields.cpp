// The pickled fields of the state-pickled classes whose bindings live with their own
// families (the transport and the two reply descriptors). Each class pickles every field
// it holds; a field that refers to an unpicklable object (a socket, a receive buffer)
// makes pickling that object fail with the referenced object's own error.
#include "impl/pickling.hpp"
#include "impl/sqli/describe.hpp"
#include "impl/sqli/routine.hpp"
#include "impl/transport.hpp"

namespace nivradb {
namespace {

PickleField transport_socket() {
    PickleField field;
    field.name = "_sock";
    field.get = [](nb::handle self) -> nb::object { return nb::cast<Transport&>(self).socket(); };
    field.set = [](nb::handle self, nb::handle value) {
        nb::cast<Transport&>(self).set_from_socket(nb::borrow(value));
    };
    field.is_object = true;
    return field;
}

}  // namespace

void register_family_pickling(nb::module_& m) {
    nb::dict ns = nb::borrow<nb::dict>(m.attr("__dict__"));
    if (ns.contains("Transport") && !has_state_pickling(ns["Transport"])) {
        register_state_pickling<Transport>(
            ns["Transport"],
            {transport_socket(), pickle_member("max_packet_size", &Transport::max_packet_size)});
    }
    if (ns.contains("OutputField") && !has_state_pickling(ns["OutputField"])) {
        register_state_pickling<OutputField>(
            ns["OutputField"],
            {
                pickle_member("alignment", &OutputField::alignment),
                pickle_member("col_extended_builtin_id", &OutputField::col_extended_builtin_id),
                pickle_member("col_start_pos", &OutputField::col_start_pos),
                pickle_member("col_type", &OutputField::col_type),
                pickle_member("extended_name", &OutputField::extended_name),
                pickle_member("field_index", &OutputField::field_index),
                pickle_member("length", &OutputField::length),
                pickle_member("nullable", &OutputField::nullable),
                pickle_member("owner_name", &OutputField::owner_name),
                pickle_member("read_buf", &OutputField::read_buf),
                pickle_member("reference", &OutputField::reference),
                pickle_member("source_type", &OutputField::source_type),
            });
    }
    if (ns.contains("ReturnValue") && !has_state_pickling(ns["ReturnValue"])) {
        register_state_pickling<ReturnValue>(
            ns["ReturnValue"], {
                                   pickle_member("data", &ReturnValue::data),
                                   pickle_member("data_type", &ReturnValue::data_type),
                                   pickle_member("indicator", &ReturnValue::indicator),
                                   pickle_member("precision", &ReturnValue::precision),
                                   pickle_member("read_buf", &ReturnValue::read_buf),
                               });
    }
}

}  // namespace nivradb
